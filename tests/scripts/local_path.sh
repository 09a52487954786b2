#!/usr/bin/env bash
# The whole path against the local backend with the real program and node: see local_path.py.
# Argument: the build folder. Runs under run_isolated (own HOME, XDG folders, display and bus).
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/local_path.py" "$1"
