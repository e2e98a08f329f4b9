# The save dialog against a fake portal on a private bus and against a fake zenity.
#   save_dialog_test.sh SAVE_DIALOG_PROBE FAKE_PORTAL
. "$(dirname "$0")/lib.sh"
PROBE=$(realpath "$1")
PORTAL=$(realpath "$2")
NAME=pelbux-logs-1700000000.txt
PLOG="$TMP/portal.log"
BIN="$TMP/bin"
mkdir "$BIN" "$TMP/empty"
# zenity stand-in: records its arguments next to itself, answers as zenity.mode says. Only
# shell built-ins: it is alone on the search path, so the real zenity can never run.
cat >"$BIN/zenity" <<'Z'
#!/bin/sh
here=${0%/*}
for a in "$@"; do printf '[%s]' "$a"; done >>"$here/zenity.args"
echo >>"$here/zenity.args"
read -r answer path <"$here/zenity.mode"
case "$answer" in
choose) echo "$path"; exit 0 ;;
cancel) exit 1 ;;
nodisplay) echo "(zenity:1): Gtk-WARNING **: cannot open display: " >&2; exit 1 ;;
esac
exit 5
Z
chmod 755 "$BIN/zenity"
export PELBUX_EXEC_PATH="$BIN"
export DISPLAY=:99   # only looked at, never opened: zenity here is the stand-in
PORTAL_PID=""

portal() {
    stop_portal
    : >"$PLOG"
    "$PORTAL" "$PLOG" "$1" &
    PORTAL_PID=$!
    track $PORTAL_PID
    wait_for "$PLOG" '^ready$' || fail "fake portal did not start"
}
stop_portal() {
    if [ -n "$PORTAL_PID" ]; then
        kill "$PORTAL_PID" 2>/dev/null || true
        wait "$PORTAL_PID" 2>/dev/null || true
        PORTAL_PID=""
    fi
}
zenity_answers() { echo "$1" >"$BIN/zenity.mode"; rm -f "$BIN/zenity.args"; }
ask() { timeout 20 "$PROBE" "$@" || fail "probe ended with $?"; }
expect() {
    got=$1
    want=$2
    [ "$got" = "$want" ] || fail "got $got, expected $want"
}

# The portal answers; its call carries the parent, no title, the default name and one filter.
zenity_answers "choose $TMP/from-zenity.txt"
portal "choose:$TMP/chosen dir/журнал.txt"
expect "$(ask x11:1a2b "$NAME")" '{"kind":"chosen","path":"'"$TMP/chosen dir/журнал.txt"'","reason":""}'
expect "$(grep '^call' "$PLOG")" "call parent=x11:1a2b title= current_name=$NAME filters=[('Text', [(0, '*.txt'), (0, '*.log')])] current_filter=('Text', [(0, '*.txt'), (0, '*.log')])"
[ ! -e "$BIN/zenity.args" ] || fail "zenity ran although the portal answered"

# A start folder goes to the portal as its current folder.
portal cancel
expect "$(ask "" "$NAME" "$TMP/Документы")" '{"kind":"cancelled","path":"","reason":""}'
expect "$(grep '^call' "$PLOG")" "call parent= title= current_name=$NAME filters=[('Text', [(0, '*.txt'), (0, '*.log')])] current_filter=('Text', [(0, '*.txt'), (0, '*.log')]) current_folder=$TMP/Документы"

portal cancel
expect "$(ask "" "$NAME")" '{"kind":"cancelled","path":"","reason":""}'
grep -q '^call parent= ' "$PLOG" || fail "empty parent not passed: $(cat "$PLOG")"
[ ! -e "$BIN/zenity.args" ] || fail "zenity ran after a cancel in the portal"

# A chosen location that is no local file is not written and not asked for again.
portal "uri:https://example.invalid/x.txt"
out=$(ask "" "$NAME")
case "$out" in '{"kind":"unavailable"'*) ;; *) fail "non-file uri: $out" ;; esac
[ ! -e "$BIN/zenity.args" ] || fail "zenity ran after a portal answer"

# The portal fails, ends the request itself, or goes away: zenity takes over.
for m in error end vanish; do
    portal $m
    zenity_answers "choose $TMP/from-zenity.txt"
    expect "$(ask "" "$NAME")" '{"kind":"chosen","path":"'"$TMP/from-zenity.txt"'","reason":""}'
done
stop_portal

# No portal on the bus: zenity with the same name and filter, the product's title, and, on
# X11, attached to the window (its id in decimal) as a modal dialog.
zenity_answers "choose $TMP/from-zenity.txt"
expect "$(ask x11:1a2b "$NAME")" '{"kind":"chosen","path":"'"$TMP/from-zenity.txt"'","reason":""}'
expect "$(cat "$BIN/zenity.args")" "[--file-selection][--save][--confirm-overwrite][--filename=$NAME][--title=PELBUX][--modal][--attach=6699][--file-filter=Text | *.txt *.log]"
# With a start folder zenity opens there with the name filled in.
zenity_answers cancel
expect "$(ask "" "$NAME" "$TMP/docs")" '{"kind":"cancelled","path":"","reason":""}'
expect "$(cat "$BIN/zenity.args")" "[--file-selection][--save][--confirm-overwrite][--filename=$TMP/docs/$NAME][--title=PELBUX][--file-filter=Text | *.txt *.log]"
# A parent zenity cannot take (Wayland's, or not an X11 id) leaves the dialog unattached.
for parent in "wayland:abc" "x11:" "x11:12g4" "x11:123456789"; do
    zenity_answers cancel
    expect "$(ask "$parent" "$NAME")" '{"kind":"cancelled","path":"","reason":""}'
    case "$(cat "$BIN/zenity.args")" in *--attach*|*--modal*) fail "parent $parent: $(cat "$BIN/zenity.args")" ;; esac
done
zenity_answers cancel
expect "$(ask "" "$NAME")" '{"kind":"cancelled","path":"","reason":""}'

# zenity without a display is not a cancel.
zenity_answers nodisplay
out=$(ask "" "$NAME")
case "$out" in '{"kind":"unavailable","path":"","reason":"портал: '*'zenity: '*'cannot open display'*) ;; *) fail "no display: $out" ;; esac

# Neither portal nor zenity: unavailable, with both reasons.
out=$(PELBUX_EXEC_PATH="$TMP/empty" ask "" "$NAME")
case "$out" in '{"kind":"unavailable","path":"","reason":"портал: '*'; zenity: '*) ;; *) fail "nothing: $out" ;; esac

# No session bus at all: straight to zenity.
zenity_answers "choose $TMP/from-zenity.txt"
out=$(env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$TMP/empty" "$PROBE" "" "$NAME")
expect "$out" '{"kind":"chosen","path":"'"$TMP/from-zenity.txt"'","reason":""}'
echo "save dialog: ok"
