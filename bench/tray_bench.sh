#!/usr/bin/env bash
# bench/tray_bench.sh [BUILD_DIR] [IDLE_SECONDS] [ROUNDS]: the host's idle CPU with and without its tray
# item, and the delay from a node change to the tray's exported menu; see tray_bench_session.py. It runs
# in its own HOME, display and session bus, all removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
exec tests/run_isolated --gui /usr/bin/python3 bench/tray_bench_session.py "$@"
