# Shared set-up steps of the project's scripts. Sourced, not run.

# Installs the system packages the build and the C++ tests need, where they
# are missing (Debian; needs root, as on the project's machines).
ensure_system_packages() {
  local missing=()
  command -v g++ >/dev/null || missing+=(g++)
  command -v cmake >/dev/null || missing+=(cmake)
  command -v ninja >/dev/null || missing+=(ninja-build)
  for pkg in libgtest-dev libgmock-dev libbenchmark-dev; do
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
# installs the project into it with the extras in $3 (e.g. "[test]").
# VANTRI_WERROR=ON builds the extensions with warnings as errors; the setting
# is passed on every build, so the kept build folder never carries it over.
install_project() {
  local venv=$1 py=$2 extras=${3:-}
  if [ ! -x "$venv/bin/python" ]; then
    "$py" -m venv "$venv"
  fi
  quiet_pip "$venv" install --upgrade pip
  local tag
  tag=$("$venv/bin/python" -c 'import sys; print(f"py{sys.version_info[0]}{sys.version_info[1]}")')
  # A persistent build folder keeps rebuilds incremental.
  quiet_pip "$venv" install -Cbuild-dir="build/wheel-$tag" \
    -Ccmake.define.VANTRI_WERROR="${VANTRI_WERROR:-OFF}" ".$extras"
}

# pip -q in the environment $1, without the warnings about package folders
# named in the environment that do not exist on this machine.
quiet_pip() {
  local venv=$1
  shift
  "$venv/bin/python" -m pip -q "$@" 2> >(grep -v '^WARNING: Location .* is ignored' >&2)
}
