#!/usr/bin/env bash
# Without a data folder (neither XDG_DATA_HOME nor HOME is an absolute path) the host still starts:
# its main window shows, its node runs, and nothing is saved anywhere.
# Argument: the build folder. Runs under run_isolated (own HOME, XDG folders, display and bus).
set -euo pipefail
build=$1
root=${QUVO_TEST_ROOT:-$(mktemp -d)}
work="$root/work"
mkdir -p "$work"
export PELKIN_NODE_HOME="$root/nodehome" QUVO_NO_TRAY=1
mkdir -p "$PELKIN_NODE_HOME"
echo '{"deviceId":"dev-9","name":"Test"}' > "$PELKIN_NODE_HOME/paired.json"

"$(dirname "$0")/../support/sign_in" >/dev/null
cd "$work"
env -u XDG_DATA_HOME HOME=relative-home "$build/quvo-ai" > "$root/host.out" 2>&1 &
host=$!
fail() { echo "FAIL: $*"; echo "--- host output"; cat "$root/host.out"; kill -9 $host 2>/dev/null || true; exit 1; }

for _ in $(seq 200); do
  [ -s "$PELKIN_NODE_HOME/node.endpoint" ] && xdotool search --name '^Quvo AI$' >/dev/null 2>&1 && break
  kill -0 $host 2>/dev/null || fail "the host ended"
  sleep 0.1
done
[ -s "$PELKIN_NODE_HOME/node.endpoint" ] || fail "the node did not start"
xdotool search --name '^Quvo AI$' >/dev/null 2>&1 || fail "no main window"
sleep 1
kill -0 $host 2>/dev/null || fail "the host ended"
grep -q "Failed to setup app" "$root/host.out" && fail "setup failed"

kill -TERM $host
wait $host 2>/dev/null || true
# The keyring daemon the session bus starts keeps its own folder under the session's XDG_DATA_HOME.
leftovers=$(find "$work" "$root/data" -mindepth 1 -not -path "$root/data/keyrings" -not -path "$root/data/keyrings/*" \
  2>/dev/null | head -5)
[ -z "$leftovers" ] || fail "files were saved: $leftovers"
echo "ok: the host ran without a data folder and saved nothing"
