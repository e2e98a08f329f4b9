#!/bin/sh
# The product binary under Xvfb and a private D-Bus: its own page, served from the compiled-in
# asset table under the real security policy, with no engine running, must load its module
# script and render (its window shows the painted page). Exit 77 (skipped) without Xvfb.
set -u
pelbux="$1"
painted="$2"
command -v xvfb-run >/dev/null 2>&1 || { echo "xvfb-run not installed: skipped"; exit 77; }
command -v dbus-run-session >/dev/null 2>&1 || { echo "dbus-run-session not installed: skipped"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export HOME="$dir/home" XDG_CACHE_HOME="$dir/cache" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config"
# A runtime directory of its own: the single-instance lock lives there, and tests running side
# by side must not take each other for a running copy.
export XDG_RUNTIME_DIR="$dir/run"
export NO_AT_BRIDGE=1
# As root it gets network and mount namespaces of its own, so that nothing of the machine's
# engine (its socket, lock and files) is reached.
here=$(cd "$(dirname "$0")" && pwd)
isolate() {
  if [ "$(id -u)" = 0 ] && unshare -m -n true 2>/dev/null; then "$here/isolated.sh" "" "$@"; else "$@"; fi
}
mkdir -p "$HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
isolate xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" dbus-run-session -- sh -c '
  "$1" & pid=$!
  i=0
  while ! "$2" PELBUX && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
  "$2" PELBUX && ok=1 || ok=
  kill $pid 2>/dev/null; wait $pid 2>/dev/null
  [ -n "$ok" ] && echo "the page rendered" || { echo "the page did not render within 20 s"; exit 1; }
' sh "$pelbux" "$painted"
