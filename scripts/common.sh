# Shared set-up steps of the project's scripts. Sourced, not run.

# Installs the Debian packages in "$@" that are missing (needs root, as on
# the project's machines).
install_missing() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "installing system packages: ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
      echo "need root to install ${missing[*]} (or install them yourself)" >&2
      return 1
    fi
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
  fi
}

# What building the extensions needs (the self-play job).
ensure_build_packages() {
  local want=()
  command -v g++ >/dev/null || want+=(g++)
  command -v cmake >/dev/null || want+=(cmake)
  command -v ninja >/dev/null || want+=(ninja-build)
  install_missing "${want[@]}"
}

# ... and what the tests and benchmarks need on top: GoogleTest and Google
# Benchmark for the C++ ones, Chromium and its driver for the browser tests
# of the pages (vantri view, vantri play).
ensure_system_packages() {
  ensure_build_packages
  install_missing libgtest-dev libgmock-dev libbenchmark-dev chromium chromium-driver
}

# Prints a command for a CPython of at least 3.$1 (exactly 3.$1 with a second
# argument "exact"), trying the usual names and then pyenv's versions.
find_python() {
  local minor=$1 mode=${2:-min} check
  if [ "$mode" = exact ]; then
    check="import sys; sys.exit(sys.version_info[:2] != (3, $minor))"
  else
    check="import sys; sys.exit(sys.version_info < (3, $minor))"
  fi
  local c
  for c in python3.13 python3.12 python3.11 python3; do
    if command -v "$c" >/dev/null && "$c" -c "$check" 2>/dev/null; then
      command -v "$c"
      return 0
    fi
  done
  if command -v pyenv >/dev/null; then
    local root v
    root=$(pyenv root)
    for v in $(pyenv versions --bare 2>/dev/null | sort -V -r); do
      c="$root/versions/$v/bin/python3"
      if [ -x "$c" ] && "$c" -c "$check" 2>/dev/null; then
        echo "$c"
        return 0
      fi
    done
  fi
  return 1
}

# Creates (or reuses) a virtual environment at $1 with interpreter $2 and
# installs the project into it with the extras in $3 (e.g. "[test]"); further
# arguments go to pip (build settings). VANTRI_WERROR=ON builds the
# extensions with warnings as errors; VANTRI_CPP_TESTS=ON builds the C++
# tests and benchmarks in the same build folder (set in BUILD_DIR), so that
# the libraries they share with the extensions are compiled once. Both
# settings are passed on every build, so the kept build folder never carries
# them over.
install_project() {
  local venv=$1 py=$2 extras=${3:-}
  shift $(( $# < 3 ? $# : 3 ))
  local want have
  want=$("$py" -c 'import sys; print(sys.version_info[:2])')
  if [ -x "$venv/bin/python" ]; then
    have=$("$venv/bin/python" -c 'import sys; print(sys.version_info[:2])' 2>/dev/null || true)
    if [ "$have" != "$want" ]; then
      echo "recreating $venv for Python $want (it had $have)"
      rm -rf "$venv"
    fi
  fi
  if [ ! -x "$venv/bin/python" ]; then
    "$py" -m venv "$venv"
    quiet_pip "$venv" install --upgrade pip  # once, when the environment is made
  fi
  local tag
  tag=$("$venv/bin/python" -c 'import sys; print(f"py{sys.version_info[0]}{sys.version_info[1]}")')
  # A persistent build folder keeps rebuilds incremental.
  BUILD_DIR="build/wheel-$tag"
  quiet_pip "$venv" install -Cbuild-dir="$BUILD_DIR" \
    -Ccmake.define.VANTRI_WERROR="${VANTRI_WERROR:-OFF}" \
    -Ccmake.define.VANTRI_BUILD_TESTS="${VANTRI_CPP_TESTS:-OFF}" \
    -Ccmake.define.VANTRI_BUILD_BENCH="${VANTRI_CPP_TESTS:-OFF}" "$@" ".$extras"
}

# The build of the newest Python's environments (the second test run and
# valgrind's): with debug information and unstripped, so that valgrind names
# our functions and lines; and the same for both, so that they share one
# build folder and the extensions are compiled once.
NEWEST_BUILD=(-Ccmake.build-type=RelWithDebInfo -Cinstall.strip=false)

# pip -q in the environment $1, without the warnings about package folders
# named in the environment that do not exist on this machine.
quiet_pip() {
  local venv=$1
  shift
  "$venv/bin/python" -m pip -q "$@" 2> >(grep -v '^WARNING: Location .* is ignored' >&2)
}

# The requirements of the project's extra $2 (one a line), as pyproject.toml
# states them, read with the interpreter of the environment $1.
extra_requirements() {
  "$1/bin/python" -c 'import sys, tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"][sys.argv[1]]))' "$2"
}

# Installs the project's [ray] extra (its pinned Ray, as pyproject.toml says)
# into the environment $1. Where Ray cannot be installed, the Ray tests skip
# themselves with a reason; on CI that is an error, since they must run there.
install_ray() {
  local venv=$1 req
  req=$("$venv/bin/python" -c 'import tomllib; print(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["ray"][0])')
  if quiet_pip "$venv" install "$req"; then
    return 0
  fi
  if [ "${CI:-}" = true ]; then
    echo "cannot install $req into $venv" >&2
    return 1
  fi
  echo "cannot install $req into $venv: its tests are skipped" >&2
}

#: The PyTorch build the project is tested with; on this kind of machine its
#: CPU wheel exists for Python 3.11 only.
TORCH_VERSION=2.13.0

# Sets up the one environment .venv in which self-play, the PyTorch network
# and training all work: Python 3.11 with torch and the [onnx] extra (ONNX
# Runtime) when a 3.11 is found,
# otherwise the newest Python 3.12 or later without torch (bring your own).
# Extras for the project in $1. Prints nothing on success; sets VENV_TORCH=1
# when torch is there, and BUILD_DIR (install_project).
setup_main_env() {
  local extras=${1:-} py
  VENV_TORCH=0
  if py=$(find_python 11 exact); then
    install_project .venv "$py" "$extras"
    quiet_pip .venv install "torch==$TORCH_VERSION"
    # ONNX Runtime plays the networks of the games; like torch, only here:
    # the environments of the newest Python and the sanitizers stay lean.
    local onnx
    mapfile -t onnx < <(extra_requirements .venv onnx)
    quiet_pip .venv install "${onnx[@]}"
    VENV_TORCH=1
  elif py=$(find_python 12); then
    echo "no Python 3.11 found: .venv on $py, without torch" >&2
    install_project .venv "$py" "$extras"
  else
    echo "no Python 3.11 or 3.12+ found" >&2
    return 1
  fi
}

# The part of the Python suite that runs a second time, under the sanitizers
# on the newest Python: every test that reaches the compiled code or the
# interpreter-dependent process and signal handling (the module, the rules
# and batched engines, the executors, servers, records, hardening). Left out
# there, and run once in .venv: the command-line process tests (the same
# engines through subprocess plumbing), the browser pages, the Ray layer (pure
# Python over the same executors) and the source checks; the training tests
# need torch, which exists for 3.11 only.
SECOND_RUN_TESTS=(tests --ignore=tests/pipeline/test_cli.py --ignore=tests/web --ignore=tests/ray
  --ignore=tests/training --ignore=tests/test_layers.py)

# What the newest Python runs uninstrumented as well (scripts/test.sh): the
# sanitizer run above is already the whole second run on that interpreter,
# so this is only what runs differently there: the leak and fuzz checks at
# their full counts, the interrupts on the full board, the allocator tests
# and the engine-process executor (both skipped under the sanitizers, whose
# allocator and process set-up are their own). The module and the rules run
# at full speed in .venv.
NEWEST_TESTS=(tests/hardening tests/test_machine.py tests/selfplay/test_executors.py
  -k "processes or engines or not test_executors")
