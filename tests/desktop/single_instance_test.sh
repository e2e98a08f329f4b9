# Two starts under a private session bus: the second hands its command line to the first and
# exits 0 at once; without a session bus the lock file keeps a second copy from going on.
#   single_instance_test.sh PROBE
. "$(dirname "$0")/lib.sh"
PROBE=$(realpath "$1")
need gdbus
start_xvfb
APP=app.pelbux.test.SingleInstance$$
RUN="$TMP/run"
mkdir -m 700 "$RUN"
OUT="$TMP/forwarded.jsonl"

# The first copy: primary on the bus, GTK main loop running.
"$PROBE" "$APP" "$RUN" "$OUT" --gtk -- >"$TMP/first.out" 2>"$TMP/first.err" &
FIRST=$!
track $FIRST
wait_for "$TMP/first.out" '^primary bus$' || fail "first copy: $(cat "$TMP/first.out" "$TMP/first.err")"
[ "$(stat -c %a "$RUN/$APP.lock")" = 600 ] || fail "lock file is not owner-only"

# The second copy hands over and ends with 0 without a display. The limit only catches a copy
# that hangs instead of ending (a loaded machine may take seconds to start it).
mkdir "$TMP/elsewhere"
(cd "$TMP/elsewhere" && env -u DISPLAY timeout 60 "$PROBE" "$APP" "$RUN" "$OUT" -- "pelbux://auth?token=a%20b" --help "two words") \
    >"$TMP/second.out" 2>"$TMP/second.err" || fail "second copy exited with $? (124: it did not end)"
grep -qx handed-over "$TMP/second.out" || fail "second copy: $(cat "$TMP/second.out" "$TMP/second.err")"
wait_for "$OUT" 'pelbux://' || fail "the first copy got no command line"
expected='{"argv":["'"$PROBE"'","pelbux://auth?token=a%20b","--help","two words"],"cwd":"'"$TMP/elsewhere"'"}'
[ "$(head -n1 "$OUT")" = "$expected" ] || fail "forwarded: $(head -n1 "$OUT") expected $expected"

# A second copy without the session bus cannot reach the first and cannot take its lock.
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY XDG_RUNTIME_DIR="$RUN" "$PROBE" "$APP" "$RUN" "$OUT" -- "pelbux://x" \
    >"$TMP/third.out" 2>"$TMP/third.err" || fail "refused copy exited with $?"
grep -qx refused "$TMP/third.out" || fail "copy without bus: $(cat "$TMP/third.out")"
grep -q 'PELBUX уже запущен' "$TMP/third.err" || fail "refused copy said nothing on stderr"
[ "$(wc -l <"$OUT")" -eq 1 ] || fail "a refused copy reached the first"

# A start with no arguments still reaches the running copy; then end it.
"$PROBE" "$APP" "$RUN" "$OUT" -- >/dev/null
"$PROBE" "$APP" "$RUN" "$OUT" -- --quit >/dev/null
wait $FIRST || fail "first copy ended with $?"
[ "$(sed -n 2p "$OUT")" = '{"argv":["'"$PROBE"'"],"cwd":"'"$(pwd)"'"}' ] || fail "empty start: $(sed -n 2p "$OUT")"

# Command lines that arrive before the running copy has its handler wait for it, in order; one
# that comes in while they are not yet delivered goes behind them.
: >"$OUT"
"$PROBE" "$APP" "$RUN" "$OUT" --late-handler -- >"$TMP/late.out" 2>&1 &
LATE=$!
track $LATE
wait_for "$TMP/late.out" '^primary bus$' || fail "late-handler copy: $(cat "$TMP/late.out")"
"$PROBE" "$APP" "$RUN" "$OUT" -- "pelbux://first" >/dev/null
"$PROBE" "$APP" "$RUN" "$OUT" -- "pelbux://second" >/dev/null
[ ! -s "$OUT" ] || fail "delivered before a handler was set"
kill -USR1 $LATE
"$PROBE" "$APP" "$RUN" "$OUT" -- "pelbux://third" >/dev/null
"$PROBE" "$APP" "$RUN" "$OUT" -- --quit >/dev/null
wait $LATE || fail "late-handler copy ended with $?"
[ "$(grep -o 'pelbux://[a-z]*' "$OUT" | tr '\n' ' ')" = "pelbux://first pelbux://second pelbux://third " ] ||
    fail "queued: $(cat "$OUT") late: $(cat "$TMP/late.out")"

# Without any session bus the lock file alone decides.
: >"$OUT"
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY XDG_RUNTIME_DIR="$RUN" "$PROBE" "$APP" "$RUN" "$OUT" -- \
    >"$TMP/lock1.out" 2>&1 &
LOCK1=$!
track $LOCK1
wait_for "$TMP/lock1.out" '^primary lock$' || fail "no-bus first copy: $(cat "$TMP/lock1.out")"
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY XDG_RUNTIME_DIR="$RUN" "$PROBE" "$APP" "$RUN" "$OUT" -- "pelbux://y" \
    >"$TMP/lock2.out" 2>"$TMP/lock2.err" || fail "no-bus second copy exited with $?"
grep -qx refused "$TMP/lock2.out" || fail "no-bus second copy: $(cat "$TMP/lock2.out")"
kill $LOCK1
wait $LOCK1 2>/dev/null || true
# Once the first copy is gone, the lock is free again.
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY XDG_RUNTIME_DIR="$RUN" timeout 2 "$PROBE" "$APP" "$RUN" "$OUT" -- \
    >"$TMP/lock3.out" 2>&1 || true
grep -qx 'primary lock' "$TMP/lock3.out" || fail "lock not released: $(cat "$TMP/lock3.out")"
echo "single instance: ok"
