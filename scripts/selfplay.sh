#!/usr/bin/env bash
# Sets up the project in a virtual environment and runs self-play with the
# built-in default network; arguments go to `vantri selfplay`.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

ensure_system_packages
py=$(find_python 12) || { echo "no Python 3.12 or later found" >&2; exit 1; }
install_project .venv "$py"
exec .venv/bin/vantri selfplay "$@"
