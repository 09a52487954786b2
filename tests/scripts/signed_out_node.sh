#!/usr/bin/env bash
# The node runs only while the page reports the session signed in. Signed out (a keyring without the
# tokens item), a paired computer's node is stopped once the page has read the store, or never
# started; the next start, which remembers the sign-out, never starts it; signing in starts it again.
# Argument: the build folder. Runs under run_isolated (own HOME, XDG folders, display and bus).
set -euo pipefail
build=$1
root=${QUVO_TEST_ROOT:-$(mktemp -d)}
support="$(dirname "$0")/../support"
export PELKIN_NODE_HOME="$root/nodehome" QUVO_NO_TRAY=1
mkdir -p "$PELKIN_NODE_HOME"
echo '{"deviceId":"dev-9","name":"Test"}' > "$PELKIN_NODE_HOME/paired.json"
data="$XDG_DATA_HOME/dev.morlu.desktop"
log="$data/logs/node.log"
marker="$data/signed-out"
out="$root/host.out"
host=""

fail() {
  echo "FAIL: $*"; echo "--- host output"; cat "$out"; echo "--- node.log"; cat "$log" 2>/dev/null
  [ -z "$host" ] || kill -9 "$host" 2>/dev/null || true
  exit 1
}
# until SECONDS WHAT COMMAND...: polls the command until it succeeds.
until_true() {
  local limit=$(($1 * 10)) what=$2
  shift 2
  for _ in $(seq "$limit"); do
    "$@" && return 0
    [ -n "$host" ] && ! kill -0 "$host" 2>/dev/null && fail "the host ended while waiting for $what"
    sleep 0.1
  done
  fail "timed out waiting for $what"
}
start_host() {
  : > "$out"
  "$build/quvo-ai" --minimized > "$out" 2>&1 &
  host=$!
}
stop_host() {
  kill -TERM "$host"
  wait "$host" 2>/dev/null || true
  host=""
}
node_runs() { pgrep -P "$host" -x quvo-node >/dev/null; }
no_node_runs() { ! node_runs; }
starts() { grep -c "node started (pid" "$log" 2>/dev/null || true; }
reported_signed_out() { [ -f "$marker" ] && [ "$(stat -c %Y "$marker")" != 0 ]; }

"$support/sign_in" --signed-out >/dev/null

# First start: nothing remembers a sign-out, so the supervisor may start the node before the page has
# read the store; the page's report stops it and is remembered.
start_host
until_true 60 "the page to report the session signed out" grep -q "helper state: SignedOut" "$out"
[ -f "$marker" ] || fail "the sign-out was not remembered"
until_true 20 "the node to end" no_node_runs
if [ "$(starts)" != 0 ]; then
  until_true 20 "the node's stop to be logged" grep -q "stopping: the app signed out" "$log"
fi
stop_host
before=$(starts)

# Second start: signed out from the first look, and the page's report (it rewrites the marker) keeps it so.
touch -d @0 "$marker"
start_host
until_true 60 "the page to report the session signed out again" reported_signed_out
grep -q "helper state: SignedOut" "$out" || fail "the supervisor never showed the signed-out state"
node_runs && fail "a node runs while signed out"
stop_host
[ "$(starts)" = "$before" ] || fail "the node was started while signed out"

# Signed in again: the page's report starts the node.
"$support/sign_in" >/dev/null
start_host
until_true 60 "the node to start once signed in" node_runs
until_true 20 "the sign-out to be forgotten" test ! -e "$marker"
stop_host
echo "ok: signed out the node stays stopped; signed in it starts"
