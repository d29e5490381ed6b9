#!/usr/bin/env bash
# Runs the C++ tests and the Python test suite against builds instrumented
# with AddressSanitizer and UndefinedBehaviorSanitizer. Any report fails the
# run. Arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

ensure_system_packages

echo "== C++ tests (ASan + UBSan, leak checking on)"
cmake -S . -B build/asan-cpp -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRI_BUILD_PYTHON=OFF \
  -DVANTRI_BUILD_TESTS=ON -DVANTRI_SANITIZE=ON -DVANTRI_WERROR=ON >/dev/null
cmake --build build/asan-cpp
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan-cpp --output-on-failure

echo "== Python tests against instrumented extensions"
py=$(find_python 12) || { echo "no Python 3.12 or later found" >&2; exit 1; }
if [ ! -x .venv-asan/bin/python ]; then "$py" -m venv .venv-asan; fi
quiet_pip .venv-asan install --upgrade pip
tag=$(.venv-asan/bin/python -c 'import sys; print(f"py{sys.version_info[0]}{sys.version_info[1]}")')
quiet_pip .venv-asan install -Cbuild-dir="build/asan-wheel-$tag" \
  -Ccmake.build-type=RelWithDebInfo -Ccmake.define.VANTRI_SANITIZE=ON ".[test]"
# The interpreter itself is not instrumented: preload the runtimes, let every
# allocation go through malloc so ASan sees it, and leave leak checking off
# (the interpreter keeps memory until exit by design).
runtimes="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
LD_PRELOAD="$runtimes" PYTHONMALLOC=malloc \
  ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  VANTRI_UNDER_SANITIZER=1 .venv-asan/bin/python -m pytest -q -p no:cacheprovider tests "$@"
