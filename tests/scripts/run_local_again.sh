#!/usr/bin/env bash
# scripts/run --local started again: while its app is open, the second start finds that app, says
# which backend it uses and brings it to the front, instead of failing on the taken port; a local
# backend that already answers on the port is used as it is and left running.
# Argument: the build folder. Runs under run_isolated (own HOME, XDG folders, display and bus).
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$(dirname "$0")/../.." && pwd)
root=$QUVO_TEST_ROOT
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export QUVO_BUILD_DIR=$build QUVO_LOCAL_DIR=$root/local QUVO_LOCAL_PORT=$port QUVO_NO_TRAY=1
started=()
cleanup() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

fail() {
  echo "FAIL: $1"
  for f in "$root"/*.out; do echo "--- $f"; cat "$f"; done
  exit 1
}

# The app of this test's session: the quvo-ai process with this runtime folder.
app_pid() {
  for pid in $(pgrep -u "$(id -u)" -x quvo-ai || true); do
    if tr '\0' '\n' < "/proc/$pid/environ" 2>/dev/null | grep -qx "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"; then
      echo "$pid"
      return
    fi
  done
}

wait_for() {  # wait_for SECONDS WHAT COMMAND...
  local end=$((SECONDS + $1)) what=$2
  shift 2
  until "$@"; do
    [ $SECONDS -lt $end ] || fail "timed out waiting for $what"
    sleep 0.2
  done
}
app_runs() { [ -n "$(app_pid)" ] && [ -S "$XDG_RUNTIME_DIR/dev.morlu.desktop.instance" ]; }
app_gone() { [ -z "$(app_pid)" ]; }

# 1. The first run starts the backend and the app; the second finds the app and says so.
"$source/scripts/run" --local > "$root/first.out" 2>&1 &
first=$!
started+=("$first")
wait_for 120 "the first run's app" app_runs
app=$(app_pid)
timeout 120 "$source/scripts/run" --local > "$root/second.out" 2>&1 || fail "the second run failed"
grep -q "Quvo AI is already running (process $app) against http://127.0.0.1:$port" "$root/second.out" ||
  fail "the second run did not name the running app and its backend"
! grep -qi "EADDRINUSE\|did not start" "$root/second.out" || fail "the second run tried to start a backend"
kill -0 "$first" 2>/dev/null || fail "the first run ended"
[ "$(app_pid)" = "$app" ] || fail "the app changed"

# The app quits: the first run ends and takes its backend with it.
kill "$app"
wait "$first" || true
wait_for 20 "the first run's backend to end" bash -c "! node -e 'fetch(\"http://127.0.0.1:$port/v1/config\").then(() => process.exit(0), () => process.exit(1))'"

# 2. A local backend that already answers on the port is used, and left running when the app ends.
node "$source/tests/fixtures/backend.mjs" --port "$port" > "$root/backend.out" 2>&1 &
backend=$!
started+=("$backend")
wait_for 30 "the backend of its own" grep -q '^listening ' "$root/backend.out"
"$source/scripts/run" --local > "$root/third.out" 2>&1 &
third=$!
started+=("$third")
wait_for 120 "the third run's app" app_runs
grep -q "Using the local backend that already runs at http://127.0.0.1:$port." "$root/third.out" ||
  fail "the third run did not say it uses the running backend"
tr '\0' '\n' < "/proc/$(app_pid)/environ" | grep -qx "MORLU_API_URL=http://127.0.0.1:$port" ||
  fail "the app does not use the running backend"
kill "$(app_pid)"
wait "$third" || true
wait_for 20 "the app to end" app_gone
kill -0 "$backend" 2>/dev/null || fail "the backend the run did not start was stopped"
echo "ok: a second run found the open app, and a running local backend was used and left running"
