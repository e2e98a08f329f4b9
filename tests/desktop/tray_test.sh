# The tray icon as the desktop sees it: a fake tray host on a private bus records the item's
# registration, and the item's properties and menu are read back over D-Bus; without the
# indicator library no icon is made and nothing fails.
#   tray_test.sh TRAY_PROBE FAKE_WATCHER
. "$(dirname "$0")/lib.sh"
PROBE=$(realpath "$1")
WATCHER=$(realpath "$2")
need gdbus stat od
/sbin/ldconfig -p 2>/dev/null | grep -Eq 'lib(ayatana-)?appindicator3\.so' ||
    skip "no indicator library (libayatana-appindicator3-1) is installed"
start_xvfb
EV="$TMP/events"
WLOG="$TMP/watcher.log"
mkdir "$TMP/icons"

"$WATCHER" "$WLOG" &
track $!
wait_for "$WLOG" '^ready$' || fail "fake watcher did not start"

start_tray() {
    : >"$EV"
    "$PROBE" "$EV" --icon-dir "$TMP/icons" >"$TMP/probe.log" 2>&1 &
    TRAY=$!
    track $TRAY
    wait_for "$EV" '^tooltip-set' || fail "tray probe: $(cat "$EV" "$TMP/probe.log" 2>/dev/null)"
    grep -qx 'tooltip-set exists' "$EV" || fail "registry: $(cat "$EV")"
}
start_tray
# The indicator library itself sometimes (about one start in twenty here, more often on a loaded
# machine) loses the race between fetching the session bus and finding an already running tray
# host, and then never registers ("g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)'
# failed" from inside it). That is not ours to fix; more starts tell it apart from a real fault,
# which fails every time without that message.
tries=1
until wait_for "$WLOG" "^item " 50; do
    grep -q G_IS_DBUS_CONNECTION "$TMP/probe.log" || fail "no item registered: $(cat "$WLOG" "$TMP/probe.log")"
    [ $tries -lt 5 ] || fail "no item registered with the watcher in $tries starts: $(cat "$WLOG" "$TMP/probe.log")"
    echo "note: the indicator library lost its start-up race; starting once more"
    kill $TRAY; wait $TRAY 2>/dev/null || true
    rm -rf "$TMP/icons/"*  # what the killed copy could not clean up
    tries=$((tries + 1))
    start_tray
done
set -- $(grep '^item ' "$WLOG" | head -n1)
SERVICE=$2
ITEM=$3

prop() {
    gdbus call --session --dest "$SERVICE" --object-path "$ITEM" \
        --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1"
}
[ "$(prop Id)" = "(<'pelbux-main'>,)" ] || fail "Id: $(prop Id)"
# The tooltip was changed after creation; the title carries it.
n=0
until [ "$(prop Title)" = "(<'Подключено: Амстердам'>,)" ]; do
    n=$((n + 1)); [ $n -lt 50 ] || fail "Title: $(prop Title)"; sleep 0.1
done
[ "$(prop Status)" = "(<'Active'>,)" ] || fail "Status: $(prop Status)"
ICON_NAME=$(prop IconName | sed -n "s/^(<'\(.*\)'>,)$/\1/p")
ICON_DIR=$(prop IconThemePath | sed -n "s/^(<'\(.*\)'>,)$/\1/p")
case "$ICON_DIR" in "$TMP/icons/"*) ;; *) fail "icon directory $ICON_DIR is not the private one" ;; esac
[ "$(stat -c %a "$ICON_DIR")" = 700 ] || fail "icon directory is not owner-only"
[ "$(stat -c %a "$ICON_DIR/$ICON_NAME.png")" = 600 ] || fail "icon file is not owner-only"
[ "$(od -An -c -N4 "$ICON_DIR/$ICON_NAME.png" | tr -d ' ')" = '211PNG' ] || fail "icon is not a PNG"

MENU=$(prop Menu | sed -n "s/^(<objectpath '\(.*\)'>,)$/\1/p")
[ -n "$MENU" ] || fail "no menu: $(prop Menu)"
LAYOUT=$(gdbus call --session --dest "$SERVICE" --object-path "$MENU" \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 "['label']")
echo "$LAYOUT" | grep -q "'Открыть'.*'Выйти'" || fail "menu layout: $LAYOUT"
# The items' ids in the exported menu, in order.
IDS=$(echo "$LAYOUT" | grep -o "<([0-9]*, {'label'" | grep -o '[0-9][0-9]*')
SHOW_ID=$(echo "$IDS" | sed -n 1p)
QUIT_ID=$(echo "$IDS" | sed -n 2p)
click() {
    gdbus call --session --dest "$SERVICE" --object-path "$MENU" \
        --method com.canonical.dbusmenu.Event "$1" clicked '<"">' 0 >/dev/null
}
click "$SHOW_ID"
wait_for "$EV" '^menu show$' || fail "show not delivered: $(cat "$EV")"
click "$QUIT_ID"
wait_for "$EV" '^menu quit$' || fail "quit not delivered: $(cat "$EV")"
wait $TRAY || fail "tray probe ended with $?"
[ -z "$(ls "$TMP/icons")" ] || fail "icon files left behind: $(ls -R "$TMP/icons")"

# No indicator library (or one without the needed functions): creation fails quietly.
: >"$EV"
"$PROBE" "$EV" --libs libpelbux-no-such-indicator.so.1,libgtk-3.so.0 --icon-dir "$TMP/icons" \
    >"$TMP/probe2.log" 2>&1 || fail "probe without library ended with $?"
grep -q '^create-failed ' "$EV" || fail "without library: $(cat "$EV")"
[ "$(grep -c '^item ' "$WLOG")" -eq 1 ] || fail "an item registered without the library"
echo "tray: ok"
