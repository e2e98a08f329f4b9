#!/bin/sh
# The window on a screen with less room than it needs: 1920 × 1080 at a scale of 2 (960 × 540
# logical pixels) under a window manager (openbox) that keeps 48 pixels at the bottom for a
# panel, so its work area is 1920 × 1032. gui_probe --fit-screen checks, on the shell's own
# window, that the page keeps its designed layout with a bar at its bottom in view and that the
# window lies centred inside the work area; then the product's window must lie inside it too,
# painted. Exit 77 (skipped) without Xvfb or openbox.
#   run_gui_fit_test.sh GUI_PROBE PELBUX WINDOW_PAINTED
set -u
probe="$1" pelbux="$2" painted="$3"
for prog in xvfb-run dbus-run-session xwininfo xprop openbox; do
  command -v $prog >/dev/null 2>&1 || { echo "$prog not installed: skipped"; exit 77; }
done
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export HOME="$dir/home" XDG_CACHE_HOME="$dir/cache" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config"
# A runtime directory of its own: the single-instance lock lives there, and tests running side
# by side must not take each other for a running copy.
export XDG_RUNTIME_DIR="$dir/run"
export NO_AT_BRIDGE=1 GTK_A11Y=none
mkdir -p "$HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
cat > "$dir/rc.xml" <<'RC'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <margins><top>0</top><bottom>48</bottom><left>0</left><right>0</right></margins>
  <desktops><number>1</number></desktops>
</openbox_config>
RC
# As root the product gets namespaces of its own, so nothing of the machine's engine is reached.
isolate() {
  if [ "$(id -u)" = 0 ] && unshare -m -n true 2>/dev/null; then "$here/isolated.sh" "" "$@"; else "$@"; fi
}
isolate xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" dbus-run-session -- sh -c '
  probe=$1 pelbux=$2 painted=$3 dir=$4
  wm= pid=
  trap '"'"'kill $pid $wm 2>/dev/null'"'"' EXIT
  openbox --config-file "$dir/rc.xml" > "$dir/wm.log" 2>&1 & wm=$!
  i=0
  until xprop -root _NET_WORKAREA 2>/dev/null | grep -q "= 0, 0, 1920, 1032" || [ $i -ge 100 ]; do sleep 0.1; i=$((i + 1)); done
  area=$(xprop -root _NET_WORKAREA | sed "s/.*= //; s/,//g")
  [ "$area" = "0 0 1920 1032" ] || { echo "FAIL: the window manager set no work area: $area $(cat "$dir/wm.log")"; exit 1; }
  echo "work area (device pixels): $area"

  GDK_SCALE=2 "$probe" --data-dir "$dir/webview" --fit-screen || exit 1

  GDK_SCALE=2 "$pelbux" > "$dir/pelbux.log" 2>&1 & pid=$!
  i=0
  while ! "$painted" PELBUX && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  "$painted" PELBUX || { echo "FAIL: the window did not paint within 30 s"; cat "$dir/pelbux.log"; exit 1; }
  geo=$(xwininfo -name PELBUX | awk "/Absolute upper-left X/ { x = \$NF } /Absolute upper-left Y/ { y = \$NF }
                                      /Width:/ { w = \$NF } /Height:/ { h = \$NF } END { print x, y, w, h }")
  set -- $area $geo
  echo "the product window (device pixels): ${7}x${8}+${5}+${6}"
  [ "$5" -ge "$1" ] && [ "$6" -ge "$2" ] && [ $(($5 + $7)) -le $(($1 + $3)) ] && [ $(($6 + $8)) -le $(($2 + $4)) ] ||
    { echo "FAIL: the product window lies outside the work area"; exit 1; }
  echo "the product window lies inside the work area"
' sh "$probe" "$pelbux" "$painted" "$dir"
