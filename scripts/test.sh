#!/usr/bin/env bash
# Sets up everything and runs every test: the C++ tests through CTest; the
# Python tests through pytest in the environment .venv (Python 3.11 with the
# CPU build of torch, where self-play, the PyTorch network and training all
# work); and on the newest Python 3.12 or later the tests whose run differs
# from the sanitizer run's on that interpreter (NEWEST_TESTS in
# scripts/common.sh; scripts/sanitize.sh runs the whole second part there).
# .venv gets Ray (the [ray] extra), so that the tests of the Ray engine
# (tests/ray, on a two-node local cluster) run; where Ray cannot be installed
# they are skipped (on CI that fails the run).
# Arguments go to both pytest runs. The tests run in parallel, one pytest
# worker per core (pytest-xdist; -n 0 runs them in this process, one by one):
# most of them wait for processes they started, so this halves the run or
# better even on two cores.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

ensure_system_packages

# Everything is built with warnings as errors here. The C++ tests and
# benchmarks are built with the extensions of .venv, in its build folder.
export VANTRI_WERROR=ON

echo "== building .venv (the extensions, the C++ tests and benchmarks)"
VANTRI_CPP_TESTS=ON setup_main_env "[test]"
install_ray .venv

# A failure in one part does not hide the others' results: all run, and
# the end says which failed.
failed=()
echo "== C++ tests"
ctest --test-dir "$BUILD_DIR" --output-on-failure || failed+=("C++")

echo "== Python tests in .venv"
if [ "$VENV_TORCH" != 1 ] && [ "${CI:-}" = true ]; then
  echo "no Python 3.11 for the PyTorch tests" >&2
  exit 1
fi
.venv/bin/python -m pytest -q -n auto --dist loadgroup --durations=25 tests "$@" || failed+=(".venv")

echo "== Python tests on the newest Python 3.12 or later (uninstrumented; the sanitizer run has the rest)"
if py=$(find_python 12); then
  install_project .venv-newest "$py" "[test]" "${NEWEST_BUILD[@]}"
  .venv-newest/bin/python -m pytest -q -n auto -m "not torch" "${NEWEST_TESTS[@]}" "$@" || failed+=(".venv-newest")
elif [ "${CI:-}" = true ]; then
  echo "no Python 3.12 or later found" >&2
  exit 1
else
  echo "skipped: no Python 3.12 or later found"
fi

if [ "${#failed[@]}" -gt 0 ]; then
  echo "tests failed in: ${failed[*]}" >&2
  exit 1
fi
echo "all tests passed"
