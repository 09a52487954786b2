#!/usr/bin/env bash
# The real program against a StatusNotifier watcher on the session bus: see tray_session.py.
# Argument: the build folder. Runs under run_isolated (own HOME, XDG folders, display and bus).
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/tray_session.py" "$1"
