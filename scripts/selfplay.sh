#!/usr/bin/env bash
# Sets up the project in the environment .venv (Python 3.11 with torch where
# there is one, see scripts/common.sh) and runs self-play with the built-in
# default network; arguments go to `vantri selfplay`.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

ensure_build_packages
setup_main_env
exec .venv/bin/vantri selfplay "$@"
