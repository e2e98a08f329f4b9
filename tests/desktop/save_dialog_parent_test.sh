# The save dialog's zenity on a real X server (no portal on this bus): titled with the product's
# name, and its file chooser, which takes no --attach, made transient for the window the dialog
# was asked for, so it stays over that window and is no window of its own in the task bar.
#   save_dialog_parent_test.sh SAVE_DIALOG_PROBE
. "$(dirname "$0")/lib.sh"
need zenity xprop xwininfo
PROBE=$(realpath "$1")
start_xvfb
# The window to parent to: any top-level window will do, here another zenity's.
zenity --info --title=pelbux-parent --text=parent >/dev/null 2>&1 &
track $!
n=0
until xwininfo -name pelbux-parent >/dev/null 2>&1; do
    n=$((n + 1))
    [ $n -lt 100 ] || fail "the parent window did not appear"
    sleep 0.1
done
parent=$(xwininfo -name pelbux-parent | awk '/Window id:/ { print $4 }')

"$PROBE" "x11:${parent#0x}" pelbux-logs-1700000000.txt >"$TMP/out" 2>&1 &
probe=$!
track $probe
n=0
found=
while [ $n -lt 150 ] && [ -z "$found" ]; do
    for w in $(xwininfo -root -tree | awk '/"PELBUX"/ { print $1 }'); do
        if xprop -id "$w" WM_TRANSIENT_FOR 2>/dev/null | grep -q "window id # $parent\$"; then found=$w; fi
    done
    n=$((n + 1))
    sleep 0.1
done
[ -n "$found" ] || fail "no dialog titled PELBUX transient for $parent: $(xwininfo -root -tree | grep -v 'has no name'; cat "$TMP/out")"
echo "the dialog $found is titled PELBUX and transient for the window $parent"
# The user walks away: the dialog (the probe's own zenity) ends, and so does the probe.
zenity_pid=$(xprop -id "$found" _NET_WM_PID | awk '{ print $3 }')
[ "$(cat /proc/"$zenity_pid"/comm 2>/dev/null)" = zenity ] && [ "$(awk '{ print $4 }' /proc/"$zenity_pid"/stat)" = "$probe" ] ||
    fail "the dialog's process $zenity_pid is not the probe's zenity"
kill "$zenity_pid"
wait "$probe" || fail "the probe ended with $?"
grep -q '"kind":"unavailable"' "$TMP/out" || fail "after zenity ended: $(cat "$TMP/out")"
echo "save dialog parent: ok"
