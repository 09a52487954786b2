#!/usr/bin/env bash
# A second launch of the real program hands over and ends: it leaves the running instance's log as it
# is, and it never becomes a second instance, not even when the running one is stopped.
# Argument: the build folder. Runs under run_isolated (own HOME, XDG folders, display and bus).
set -euo pipefail
build=$1
root=${QUVO_TEST_ROOT:-$(mktemp -d)}
export PELKIN_NODE_HOME="$root/nodehome" QUVO_NO_TRAY=1 QUVO_NODE_BIN=/bin/false
mkdir -p "$PELKIN_NODE_HOME"
logs="$XDG_DATA_HOME/dev.morlu.desktop/logs"
socket="$XDG_RUNTIME_DIR/dev.morlu.desktop.instance"

"$build/quvo-ai" --minimized > "$root/first.out" 2>&1 &
first=$!
fail() {
  echo "FAIL: $*"
  echo "--- first instance"; cat "$root/first.out"
  echo "--- last second launch"; cat "$root/second.out" 2>/dev/null || true
  kill -CONT $first 2>/dev/null || true
  kill -9 $first 2>/dev/null || true
  exit 1
}
for _ in $(seq 200); do
  [ -S "$socket" ] && [ -f "$logs/quvo.log" ] && break
  sleep 0.1
done
[ -S "$socket" ] && [ -f "$logs/quvo.log" ] || fail "the first instance did not start"

# A log at its limit is rotated by the instance that opens it; a second launch must not open it.
truncate -s 2100000 "$logs/quvo.log"
inode=$(stat -c %i "$logs/quvo.log")
second_launch() { timeout 20 "$build/quvo-ai" "$@" > "$root/second.out" 2>&1; }
second_launch "morlu://chat/1" || fail "a second launch ended with $? (124: it ran as a second instance)"
[ "$(stat -c %i "$logs/quvo.log")" = "$inode" ] || fail "the second launch rotated the running instance's log"
[ -z "$(find "$logs" -name 'quvo_*.log')" ] || fail "the second launch left a rotated log"

# A stopped instance still holds its socket: the launch gives up on it and ends.
kill -STOP $first
second_launch "morlu://chat/2" || fail "a launch beside a stopped instance ended with $? (124: it ran as a second instance)"
[ -S "$socket" ] || fail "a launch removed the stopped instance's socket"
kill -CONT $first

# Many arguments at once are refused by the running instance, and nothing else happens.
big=$(head -c 100000 /dev/zero | tr '\0' a)
args=()
for _ in $(seq 10); do args+=("$big"); done
second_launch "${args[@]}" || fail "a launch with 1 MB of arguments ended with $?"
second_launch "morlu://chat/3" || fail "a launch after the large one ended with $?"
kill -0 $first || fail "the first instance ended"
kill $first
wait $first 2>/dev/null || true
echo "ok: second launches handed over and ended; the running instance's log and socket stayed"
