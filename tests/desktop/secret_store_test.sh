# The session token in a real Secret Service (gnome-keyring on a private bus), and in the
# owner-only file when no service is on the bus or there is no bus at all.
#   secret_store_test.sh SECRET_PROBE
. "$(dirname "$0")/lib.sh"
PROBE=$(realpath "$1")
need gnome-keyring-daemon gdbus stat
APP=app.pelbux.test.Secrets
CONF="$TMP/config/$APP"
TOKEN='eyJhbGciOi.J9-token_with+chars/=='
export HOME="$TMP/home" XDG_DATA_HOME="$TMP/home/.local/share" XDG_RUNTIME_DIR="$TMP/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
p() { "$PROBE" "$APP" "$CONF" "$@" 2>>"$TMP/notes"; }
expect() { [ "$1" = "$2" ] || fail "got $1, expected $2"; }

# No Secret Service on the bus: the file keeps the token, owner-only, and says so once.
expect "$(p set "$TOKEN")" '{"backend":"file","ok":true}'
expect "$(stat -c %a "$CONF")" 700
expect "$(stat -c %a "$CONF/session-token")" 600
expect "$(p get)" '{"backend":"file","ok":true,"value":"'"$TOKEN"'"}'
grep -q "note: хранилище секретов недоступно" "$TMP/notes" || fail "fallback not noted: $(cat "$TMP/notes")"
expect "$(p clear)" '{"backend":"file","ok":true}'
[ ! -e "$CONF/session-token" ] || fail "token file left after clear"
expect "$(p get)" '{"backend":"file","ok":true,"value":null}'

# No session bus at all: the same file.
expect "$(env -u DBUS_SESSION_BUS_ADDRESS "$PROBE" "$APP" "$CONF" set "$TOKEN" 2>>"$TMP/notes")" '{"backend":"file","ok":true}'
expect "$(env -u DBUS_SESSION_BUS_ADDRESS "$PROBE" "$APP" "$CONF" get 2>>"$TMP/notes")" \
    '{"backend":"file","ok":true,"value":"'"$TOKEN"'"}'
if grep -q -- "$TOKEN" "$TMP/notes"; then fail "the token reached a note"; fi

# A real keyring on this bus.
echo -n test-password | gnome-keyring-daemon --unlock --components=secrets >"$TMP/keyring.env" 2>"$TMP/keyring.log"
wait_for_name org.freedesktop.secrets
# The daemon forks away; its id comes from the bus, so that it is ended with the test.
KEYRING=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets | grep -o '[0-9][0-9]*' | tail -n1)
[ -n "$KEYRING" ] && track "$KEYRING"

# The token left in the file by a run without the service moves into the keyring.
expect "$(p get)" '{"backend":"service","ok":true,"value":"'"$TOKEN"'"}'
[ ! -e "$CONF/session-token" ] || fail "file copy kept after moving the token into the keyring"
expect "$(p get)" '{"backend":"service","ok":true,"value":"'"$TOKEN"'"}'

expect "$(p set second-token)" '{"backend":"service","ok":true}'
expect "$(p get)" '{"backend":"service","ok":true,"value":"second-token"}'
[ ! -e "$CONF/session-token" ] || fail "the keyring path wrote the file"
# The keyring on disk holds it, not in clear: nothing under HOME carries the token's text.
if grep -rq second-token "$HOME"; then fail "token stored in clear under HOME"; fi
expect "$(p clear)" '{"backend":"service","ok":true}'
expect "$(p get)" '{"backend":"service","ok":true,"value":null}'
expect "$(p clear)" '{"backend":"service","ok":true}'
if grep -q -- "second-token" "$TMP/notes"; then fail "the token reached a note"; fi
echo "secret store: ok"
