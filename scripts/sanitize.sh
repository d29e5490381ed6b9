#!/usr/bin/env bash
# Runs the C++ tests and the Python test suite against builds instrumented
# with AddressSanitizer and UndefinedBehaviorSanitizer. Any report, from any
# process the tests start, fails the run. Arguments go to pytest.
#
#   bash scripts/sanitize.sh                      # the tests that reach the compiled code
#   bash scripts/sanitize.sh tests/hardening -x   # a part of the Python suite
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

ensure_system_packages

# Reports go to files, one per process, so that a report from a child
# process (a worker, a subinterpreter check) cannot go unseen; the run fails
# when any file exists at the end.
logs="$PWD/build/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"
report_or_pass() {
  if compgen -G "$logs/*" >/dev/null; then
    echo "sanitizer reports:" >&2
    for f in "$logs"/*; do
      echo "--- $f" >&2
      cat "$f" >&2
    done
    exit 1
  fi
}
# float-cast-overflow (a floating-point value converted to an integer type
# that cannot hold it) is not part of -fsanitize=undefined; add it, so that
# such a conversion anywhere in our code or in the standard library's random
# distributions it instantiates is caught. Floating-point division by zero
# stays allowed: a visit share of 0/0 is NaN by design.
extra_flags="-fsanitize=float-cast-overflow"
asan="halt_on_error=1"
ubsan="halt_on_error=1:print_stacktrace=1"

echo "== building the instrumented extensions and C++ tests"
py=$(find_python 12) || { echo "no Python 3.12 or later found" >&2; exit 1; }
if [ ! -x .venv-asan/bin/python ]; then "$py" -m venv .venv-asan && .venv-asan/bin/python -m pip install -q --upgrade pip; fi
tag=$(.venv-asan/bin/python -c 'import sys; print(f"py{sys.version_info[0]}{sys.version_info[1]}")')
# One build folder for the extensions and the C++ tests: the instrumented
# libraries they share are compiled once.
build="build/asan-wheel-$tag"
.venv-asan/bin/python -m pip install -q -Cbuild-dir="$build" \
  -Ccmake.build-type=RelWithDebInfo -Ccmake.define.VANTRI_SANITIZE=ON -Ccmake.define.VANTRI_WERROR=ON \
  -Ccmake.define.VANTRI_BUILD_TESTS=ON -Ccmake.define.CMAKE_CXX_FLAGS="$extra_flags" ".[test]"

echo "== C++ tests (ASan + UBSan, leak checking on)"
ASAN_OPTIONS="$asan:detect_leaks=1:log_path=$logs/asan-cpp" UBSAN_OPTIONS="$ubsan:log_path=$logs/ubsan-cpp" \
  ctest --test-dir "$build" --output-on-failure || { report_or_pass; exit 1; }
report_or_pass

echo "== Python tests against instrumented extensions"
# A wheel built without the sanitizers would pass every test and check
# nothing: both extensions must carry the runtimes.
site=$(.venv-asan/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
for ext in "$site"/vantri_self_play.*.so "$site"/vantri/_core.*.so; do
  # grep reads all of ldd's output (no -q): an early exit would fail the
  # pipe with SIGPIPE under pipefail, and an instrumented build would be
  # reported as not instrumented.
  ldd "$ext" | grep libasan >/dev/null || { echo "$ext is not instrumented" >&2; exit 1; }
done

# The interpreter itself is not instrumented: preload the runtimes, let every
# allocation go through malloc so ASan sees it, and leave leak checking off
# (the interpreter keeps memory until exit by design).
runtimes="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
run_python() {
  LD_PRELOAD="$runtimes" PYTHONMALLOC=malloc \
    ASAN_OPTIONS="$asan:detect_leaks=0:log_path=$logs/asan-py" UBSAN_OPTIONS="$ubsan:log_path=$logs/ubsan-py" \
    VANTRI_UNDER_SANITIZER=1 .venv-asan/bin/python "$@"
}
# First a read after free that ASan must report, so that a set-up which
# silently reports nothing cannot pass.
run_python -c '
import ctypes
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.free.argtypes = [ctypes.c_void_p]
p = libc.malloc(16)
libc.free(p)
ctypes.string_at(p, 8)' 2>/dev/null && { echo "the canary read after free was not caught" >&2; exit 1; }
compgen -G "$logs/asan-py.*" >/dev/null || { echo "the canary left no report" >&2; exit 1; }
rm -f "$logs"/*

status=0
# Without arguments the part of the suite that reaches the compiled code
# (SECOND_RUN_TESTS in scripts/common.sh); with arguments, what they name.
if [ "$#" -eq 0 ]; then set -- "${SECOND_RUN_TESTS[@]}"; fi
run_python -m pytest -q -p no:cacheprovider -n auto "$@" || status=$?
report_or_pass
exit "$status"
