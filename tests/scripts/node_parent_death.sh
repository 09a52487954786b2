#!/usr/bin/env bash
# When the host is killed with SIGKILL, its node receives SIGTERM (the parent-death signal) and ends.
# Argument: the build folder. Runs under run_isolated (own HOME, XDG folders, display and bus).
set -euo pipefail
build=$1
root=${QUVO_TEST_ROOT:-$(mktemp -d)}
export PELKIN_NODE_HOME="$root/nodehome" QUVO_NO_TRAY=1
mkdir -p "$PELKIN_NODE_HOME"
echo '{"deviceId":"dev-9","name":"Test"}' > "$PELKIN_NODE_HOME/paired.json"
log="$XDG_DATA_HOME/dev.morlu.desktop/logs/node.log"

"$(dirname "$0")/../support/sign_in" >/dev/null
"$build/quvo-ai" --minimized > "$root/host.out" 2>&1 &
host=$!
fail() { echo "FAIL: $*"; echo "--- host output"; cat "$root/host.out"; echo "--- node.log"; cat "$log" 2>/dev/null; kill -9 $host 2>/dev/null || true; exit 1; }

node=""
for _ in $(seq 200); do
  if [ -s "$PELKIN_NODE_HOME/node.endpoint" ] && [ -f "$log" ]; then
    node=$(sed -n 's/.*node started (pid \([0-9]*\)).*/\1/p' "$log" | tail -1)
    [ -n "$node" ] && break
  fi
  sleep 0.1
done
[ -n "$node" ] || fail "the node did not start"
[ "$(ps -o ppid= -p "$node" | tr -d ' ')" = "$host" ] || fail "node $node is not a child of the host $host"

kill -KILL $host
wait $host 2>/dev/null || true
for _ in $(seq 50); do
  kill -0 "$node" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$node" 2>/dev/null && fail "node $node still runs 5 s after the host was killed"
grep -q "stopping: terminated (signal 15)" "$log" || fail "the node did not end through SIGTERM"
echo "ok: node $node ended through SIGTERM after its host was killed"
