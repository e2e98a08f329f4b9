#!/bin/sh
# The product binary twice on one private D-Bus: the second start hands its command line (a
# sign-in link) to the running copy and exits 0 at once, without a window of its own, while the
# first keeps running. The first start registers the link scheme with the desktop through
# xdg-mime and update-desktop-database (fakes here, recording their argument vectors, put first
# on the product's fixed search path inside a mount namespace of the test's own: the product
# takes no search path from its environment). Started by the desktop user themself (whose home
# is the test's own) on their own bus, with no engine running: the window opens all the same,
# and the entry and the helpers' work land in the home, as that user. Needs root for that
# namespace.
set -u
pelbux="$1"
painted="$2"
here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" = 0 ] && unshare -m -n true 2>/dev/null || { echo "needs root for its own namespaces: skipped"; exit 77; }
[ -d /usr/local/sbin ] || { echo "no /usr/local/sbin to put the fakes on: skipped"; exit 77; }
command -v xvfb-run >/dev/null 2>&1 || { echo "xvfb-run not installed: skipped"; exit 77; }
command -v dbus-run-session >/dev/null 2>&1 || { echo "dbus-run-session not installed: skipped"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
chmod 755 "$dir"
# The user runs copies in the test's 0755 directory: the tree may lie where it cannot enter.
mkdir "$dir/bin" && cp "$pelbux" "$painted" "$dir/bin/" || exit 1
if [ -d "$(dirname "$pelbux")/webext" ]; then cp -r "$(dirname "$pelbux")/webext" "$dir/bin/" || exit 1; fi
pelbux="$dir/bin/$(basename "$pelbux")" painted="$dir/bin/$(basename "$painted")"
uid=64123
export ISOLATED_USER="$uid:$dir/home"
unset XDG_DATA_HOME XDG_CONFIG_HOME
export HOME="$dir/home" XDG_CACHE_HOME="$dir/cache"
export XDG_RUNTIME_DIR="$dir/run"
export NO_AT_BRIDGE=1
mkdir -p "$HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$dir/fakes" "$dir/out"
chmod 700 "$XDG_RUNTIME_DIR"
chmod 1777 "$dir/out"
chown "$uid:$uid" "$HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
touch "$dir/calls" && chmod 666 "$dir/calls"
for prog in xdg-mime update-desktop-database; do
  cat > "$dir/fakes/$prog" <<FAKE
#!/bin/sh
printf '%s\n' "$prog" "\$@" >> "$dir/calls"
FAKE
  chmod +x "$dir/fakes/$prog"
done
"$here/isolated.sh" "$dir/fakes" xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -ac" \
  env -u XAUTHORITY setpriv --reuid=$uid --regid=$uid --init-groups dbus-run-session -- sh -c '
  pelbux=$1 dir=$2 painted=$3
  "$pelbux" & first=$!
  i=0
  while ! "$painted" PELBUX && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
  "$painted" PELBUX || { echo "the first copy did not render"; kill $first; exit 1; }
  start=$(date +%s)
  timeout 10 "$pelbux" "pelbux://auth?token=abc%20def" 2> "$dir/out/second.err"; rc=$?
  took=$(( $(date +%s) - start ))
  alive=no; kill -0 $first 2>/dev/null && alive=yes
  kill $first 2>/dev/null; wait $first 2>/dev/null
  [ $rc -eq 0 ] || { echo "second copy exited $rc"; exit 1; }
  # A refusal (neither hand-over nor lock) also exits 0, but says so on stderr.
  [ ! -s "$dir/out/second.err" ] || { echo "second copy complained: $(cat "$dir/out/second.err")"; exit 1; }
  [ $took -le 5 ] || { echo "second copy took ${took}s"; exit 1; }
  [ $alive = yes ] || { echo "the first copy did not survive the second start"; exit 1; }
  echo "second start handed over and exited 0 in ${took}s"
' sh "$pelbux" "$dir" "$painted" || exit 1
entry=$(ls "$HOME"/.local/share/applications/*.desktop 2>/dev/null | head -n 1)
[ -n "$entry" ] || { echo "no desktop entry for the link scheme"; exit 1; }
grep -q '^MimeType=x-scheme-handler/pelbux;' "$entry" || { echo "entry lacks the scheme: $(cat "$entry")"; exit 1; }
grep -qx 'x-scheme-handler/pelbux' "$dir/calls" || { echo "xdg-mime not called: $(cat "$dir/calls" 2>/dev/null)"; exit 1; }
grep -qx 'update-desktop-database' "$dir/calls" || { echo "update-desktop-database not called"; exit 1; }
echo "link scheme registered"
