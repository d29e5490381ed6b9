#!/usr/bin/env bash
# Sets up everything and runs every test: the C++ tests through CTest, the
# Python tests through pytest in a virtual environment on Python 3.12 or
# later, and the PyTorch path in a Python 3.11 environment with the CPU build
# of torch.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

ensure_system_packages

echo "== C++ tests"
cmake -S . -B build/cpp -G Ninja -DVANTRI_BUILD_PYTHON=OFF -DVANTRI_BUILD_TESTS=ON \
  -DVANTRI_BUILD_BENCH=ON -DVANTRI_WERROR=ON >/dev/null
cmake --build build/cpp
ctest --test-dir build/cpp --output-on-failure

echo "== Python tests"
py=$(find_python 12) || { echo "no Python 3.12 or later found" >&2; exit 1; }
# The extensions are built with warnings as errors here, as the C++ tests are.
VANTRI_WERROR=ON install_project .venv "$py" "[test]"
.venv/bin/python -m pytest -q tests "$@"

echo "== PyTorch path (Python 3.11, torch 2.13.0 CPU)"
if py311=$(find_python 11 exact); then
  if [ ! -x .venv-torch/bin/python ]; then "$py311" -m venv .venv-torch; fi
  quiet_pip .venv-torch install torch==2.13.0
  VANTRI_WERROR=ON install_project .venv-torch "$py311" "[test]"
  .venv-torch/bin/python -m pytest -q -m torch tests
elif [ "${CI:-}" = true ]; then
  echo "no Python 3.11 for the PyTorch tests" >&2
  exit 1
else
  echo "skipped: no Python 3.11 found"
fi
