#!/usr/bin/env bash
# The Debian package made by cpack from the build folder ($1): its control data, and its files
# unpacked into a scratch root with dpkg -x (nothing is installed on this machine).
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack"; }
debs=("$work"/out/quvo-ai_*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "one package expected: ${debs[*]}"
deb=${debs[0]}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quvo-ai ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
for lib in libgtk-3-0 libwebkit2gtk-4.1-0 libsoup-3.0-0 libsodium23 libcurl4 libsecret-1-0 libnotify4 libx11-6 libxi6; do
  [[ ",$depends," == *[\ ,]$lib[\ ,\(]* ]] || fail "Depends lacks $lib: $depends"
done
[[ "$(field Recommends)" == *libayatana-appindicator3-1* ]] || fail "Recommends: $(field Recommends)"

# Every file lives under /usr.
dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '^\./usr/\|^\./$' && fail "files outside /usr"

root="$work/root"
dpkg-deb -x "$deb" "$root"
for program in quvo-ai quvo-node; do
  [ -x "$root/usr/bin/$program" ] || fail "$program missing"
  ! ldd "$root/usr/bin/$program" | grep -q 'not found' || fail "$program has unresolved libraries"
done
# The root side of an update, where the program hands it the package through pkexec.
[ -x "$root/usr/libexec/quvo-ai/quvo-ai-install-update" ] || fail "the update's root-side helper is missing"
# The bridge's web-process part, where the installed program looks for it (/usr/bin/../lib/quvo-ai/web-process).
extension="$root/usr/lib/quvo-ai/web-process/libquvo-bridge-extension.so"
[ -f "$extension" ] || fail "the bridge's web-process part is missing"
! ldd "$extension" | grep -q 'not found' || fail "the bridge's web-process part has unresolved libraries"
entry="$root/usr/share/applications/quvo-ai.desktop"
[ -f "$entry" ] || fail "no desktop entry"
grep -qx 'Exec="/usr/bin/quvo-ai" %u' "$entry" || fail "Exec: $(grep ^Exec "$entry")"
grep -qx 'TryExec=/usr/bin/quvo-ai' "$entry" || fail "TryExec: $(grep ^TryExec "$entry")"
grep -qx 'MimeType=x-scheme-handler/morlu;x-scheme-handler/quvo;' "$entry" || fail "scheme handlers"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$entry"; fi
for size in 32 64 128 256; do
  [ -f "$root/usr/share/icons/hicolor/${size}x${size}/apps/quvo-ai.png" ] || fail "icon ${size}x${size}"
done
# Debian's own checks pass with no error or warning.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian"; }
mandir="$root/usr/share/man/man1"
[ -f "$mandir/quvo-ai.1.gz" ] && [ -f "$mandir/quvo-node.1.gz" ] || fail "manual pages"
echo "package ok: $(basename "$deb")"
