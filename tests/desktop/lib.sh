# Shared pieces of the desktop tests (POSIX sh). Each test starts only its own processes and
# ends them by id.
set -eu
# GTK would otherwise start the accessibility bus on the private session bus.
export NO_AT_BRIDGE=1

skip() {
    echo "SKIPPED: $*"
    exit 77
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

need() {
    for t in "$@"; do
        command -v "$t" >/dev/null 2>&1 || skip "$t is not installed"
    done
}

# Every test runs inside a private session bus of its own.
if [ -z "${PELBUX_TEST_PRIVATE_BUS:-}" ]; then
    need dbus-run-session
    PELBUX_TEST_PRIVATE_BUS=1 exec dbus-run-session --config-file="$(dirname "$0")/session-bus.conf" -- sh "$0" "$@"
fi

PIDS=""
TMP=$(mktemp -d "${TMPDIR:-/tmp}/pelbux-desktop-XXXXXX")
cleanup() {
    for p in $PIDS; do kill "$p" 2>/dev/null || true; done
    for p in $PIDS; do wait "$p" 2>/dev/null || true; done
    rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

track() { PIDS="$PIDS $1"; }

# Starts a private X server and exports DISPLAY.
start_xvfb() {
    need Xvfb
    rm -f "$TMP/display"
    Xvfb -displayfd 9 -nolisten tcp -screen 0 800x600x24 9>"$TMP/display" 2>"$TMP/xvfb.log" &
    track $!
    n=0
    while [ ! -s "$TMP/display" ]; do
        n=$((n + 1))
        [ $n -lt 100 ] || fail "Xvfb did not start: $(cat "$TMP/xvfb.log")"
        sleep 0.1
    done
    DISPLAY=":$(head -n1 "$TMP/display")"
    export DISPLAY
}

# wait_for FILE PATTERN [TENTHS]: until a line of FILE matches PATTERN (grep -E).
wait_for() {
    n=0
    limit=${3:-100}
    while ! grep -Eq -- "$2" "$1" 2>/dev/null; do
        n=$((n + 1))
        [ $n -lt "$limit" ] || return 1
        sleep 0.1
    done
}

# wait_for_name NAME: until NAME has an owner on the session bus.
wait_for_name() {
    n=0
    while ! gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true; do
        n=$((n + 1))
        [ $n -lt 100 ] || fail "$1 did not appear on the bus"
        sleep 0.1
    done
}
