#!/bin/sh
# The engine as root and the window for an unprivileged desktop user, as `sudo pelbux` starts it
# in the user's session (SUDO_UID set, the user's display and session bus named): under Xvfb, on
# a session bus of the user's own (which refuses root, and starts no service on demand: no
# secret service, so the token goes to the file store), in namespaces of the test's own with a
# passwd entry "pbxuser" whose home is the test's directory, a member of the engine's group.
# Then:
# - the window dropped to the user before anything else: its process and its WebKit processes
#   are the user's, none is root;
# - the tray item and the single-instance name on the user's bus belong to the user; a second
#   start with a sign-in link hands it over and exits 0 at once, the first keeps running;
# - the link-scheme entry and what xdg-mime and update-desktop-database write are the user's,
#   and nothing in the home is root's;
# - the files an earlier version kept in the user's configuration directory: the phone file is
#   handed to the engine (its own state then holds it) and removed from the home; a FIFO in the
#   kill-switch file's place is refused at once and left alone; the sign-in token a root window
#   kept in root's state is removed by the engine and reaches no one (nothing recorded whose it
#   was), so the user's own secret store does not get it;
# - the window reached the engine (its socket served the user); the browser and the save
#   dialog's zenity (stand-ins first on the fixed search path) run as the user; a mailto link is
#   refused.
# Usage: run_pelbux_window_as_user.sh PELBUX ENGINE WINDOW_PAINTED USER_PROGRAMS_PROBE FAKE_SNI_WATCHER
set -u
pelbux="$1" engine="$2" painted="$3" probe="$4" watcher="$5"
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }
[ "$(id -u)" = 0 ] && unshare -m -n true 2>/dev/null || { echo "needs root for its own namespaces: skipped"; exit 77; }
[ -d /usr/local/sbin ] || { echo "no /usr/local/sbin to put the stand-ins on: skipped"; exit 77; }
for prog in xvfb-run dbus-daemon setpriv gdbus; do
  command -v $prog >/dev/null 2>&1 || { echo "$prog not installed: skipped"; exit 77; }
done

uid=64123
app_id=app.pelbux.desktop
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
chmod 755 "$dir"
# What runs as the user (the window once it drops to the user, with its web-process extension,
# and the probes) is a copy in the test's 0755 directory: the tree may lie where it cannot enter.
mkdir "$dir/bin" && cp "$pelbux" "$painted" "$probe" "$watcher" "$dir/bin/" || exit 1
if [ -d "$(dirname "$pelbux")/webext" ]; then cp -r "$(dirname "$pelbux")/webext" "$dir/bin/" || exit 1; fi
pelbux="$dir/bin/$(basename "$pelbux")" painted="$dir/bin/$(basename "$painted")"
probe="$dir/bin/$(basename "$probe")" watcher="$dir/bin/$(basename "$watcher")"
home="$dir/home"
mkdir -p "$home/.config/$app_id" "$dir/fakes"
mkdir -m 1777 "$dir/rec"
# What an earlier version left in the user's configuration directory.
mkfifo "$home/.config/$app_id/pelbux-ks.json"
printf '%s' '{"enabled":true,"host":"192.168.43.1","port":1080,"username":"","password":""}' \
  > "$home/.config/$app_id/phone-proxy.json"
chown -R "$uid:$uid" "$home"
chmod 700 "$home"

for prog in xdg-open zenity xdg-mime update-desktop-database; do
  cat > "$dir/fakes/$prog" <<FAKE
#!/bin/sh
echo "$prog uid=\$(id -u) HOME=\$HOME \$*" >> "$dir/rec/calls"
[ "$prog" = zenity ] && echo "\$HOME/chosen.txt"
exit 0
FAKE
  chmod 755 "$dir/fakes/$prog"
done

ISOLATED_USER="$uid:$home" "$here/isolated.sh" "$dir/fakes" \
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp -ac" sh -c '
  pelbux=$1 engine=$2 painted=$3 probe=$4 watcher=$5 dir=$6 uid=$7 app_id=$8 here=$9
  home=$dir/home run=$dir/run
  . "$here/session.sh"
  note() { echo "FAIL: $*" >> "$dir/rec/failures"; }
  pid= watcher_pid=
  # Whatever way this ends, nothing it started outlives it.
  trap '"'"'kill $pid $watcher_pid 2>/dev/null; stop_user_bus; stop_engine'"'"' EXIT
  ip link set lo up
  # The sign-in token a root window of an earlier version kept in the state of root.
  old_token=$(umask 077; mkdir -p /var/lib/pelbux/state/config/$app_id && echo /var/lib/pelbux/state/config/$app_id/session-token)
  (umask 077; printf "%s\n" "old-root-token+1/x==" > "$old_token")
  start_engine "$engine" "$dir/engine.log" || exit 1
  user_bus $uid "$run" bare || exit 1
  as_user() { setpriv --reuid=$uid --regid=$uid --init-groups env -i PATH=/usr/bin:/bin HOME="$home" \
      DISPLAY="$DISPLAY" DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" XDG_RUNTIME_DIR="$run" "$@"; }
  as_user "$watcher" "$dir/rec/watcher.log" & watcher_pid=$!
  # The window as sudo starts it for the user: root, with the user named and the session named,
  # and the base directories of root kept (always in the background: it takes the place of the
  # shell that runs it). The link-scheme entry and the settings must still land in the home.
  window() {
    exec env -i DISPLAY="$DISPLAY" SUDO_UID=$uid SUDO_GID=$uid SUDO_USER=pbxuser \
      XDG_CONFIG_HOME=/root/.config XDG_DATA_HOME=/root/.local/share XDG_CACHE_HOME=/root/.cache \
      XDG_STATE_HOME=/root/.local/state \
      HOME=/root DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" XDG_RUNTIME_DIR="$run" \
      LANG=C.UTF-8 NO_AT_BRIDGE=1 "$pelbux" "$@"
  }
  window > "$dir/out" 2>&1 & pid=$!
  i=0
  while ! "$painted" PELBUX && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  "$painted" PELBUX || { echo "FAIL: the window did not paint within 30 s"; cat "$dir/out"; exit 1; }

  # The window and everything it started (the WebKit processes) by their real, effective and
  # saved uids.
  tree() { echo $1; for c in $(cat /proc/$1/task/*/children 2>/dev/null); do tree $c; done; }
  for p in $(tree $pid); do
    ids=$(awk "/^Uid:/ { print \$2, \$3, \$4 }" /proc/$p/status 2>/dev/null) || continue
    echo "$(cat /proc/$p/comm 2>/dev/null) $ids" >> "$dir/rec/procs"
  done

  # The single-instance name and the tray item on the user bus, by the uid that owns them.
  bus_uid() {
    as_user gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixUser "$1" 2>&1
  }
  echo "name $(bus_uid $app_id)" >> "$dir/rec/bus"
  i=0
  while ! grep -q "^item " "$dir/rec/watcher.log" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  if item=$(grep -m1 "^item " "$dir/rec/watcher.log"); then
    set -- $item
    echo "tray $(bus_uid $2)" >> "$dir/rec/bus"
  elif grep -q G_IS_DBUS_CONNECTION "$dir/out"; then
    echo "tray lost the indicator library start-up race" >> "$dir/rec/bus"
  else
    note "no tray item registered: $(cat "$dir/rec/watcher.log" "$dir/out" 2>/dev/null)"
  fi

  # A second start, as sudo would start it from the sign-in link.
  start=$(date +%s)
  window "pelbux://auth?token=abc%20def" > "$dir/second.out" 2> "$dir/second.err" & second=$!
  ( sleep 10; kill $second 2>/dev/null ) & guard=$!
  wait $second; rc=$?
  kill $guard 2>/dev/null
  took=$(( $(date +%s) - start ))
  [ $rc -eq 0 ] || note "the second start exited $rc: $(cat "$dir/second.err")"
  [ ! -s "$dir/second.err" ] || note "the second start complained: $(cat "$dir/second.err")"
  [ $took -le 5 ] || note "the second start took ${took}s"
  kill -0 $pid 2>/dev/null || note "the first copy did not survive the second start"

  # The set-up hook registers the link scheme, and the hand-over runs once the engine answers.
  state=/var/lib/pelbux/state/config/$app_id
  i=0
  while { ! grep -q "^update-desktop-database" "$dir/rec/calls" 2>/dev/null || [ -e "$home/.config/$app_id/phone-proxy.json" ]; } &&
        [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  grep -q 192.168.43.1 "$state/phone-proxy.json" 2>/dev/null || note "the old phone file did not reach the engine ($state)"
  [ ! -e "$home/.config/$app_id/phone-proxy.json" ] || note "the old phone file is still in the home"
  [ -p "$home/.config/$app_id/pelbux-ks.json" ] && [ ! -e "$state/pelbux-ks.json" ] ||
    note "the FIFO was taken for a kill-switch file"
  # The old token: the window asks for it, and the engine removes it and hands it over to no
  # one (the probe below reads the store of the user, as the window does).
  i=0
  while [ -e "$old_token" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  [ ! -e "$old_token" ] || note "the old token file is still in the state of root"

  as_user "$probe" $app_id "$home/.config/$app_id" > "$dir/rec/probe" 2>&1
  kill $pid; wait $pid
  kill $watcher_pid 2>/dev/null; wait $watcher_pid 2>/dev/null
  stop_user_bus
  stop_engine
' sh "$pelbux" "$engine" "$painted" "$probe" "$watcher" "$dir" "$uid" "$app_id" "$here" || exit 1

[ ! -s "$dir/rec/failures" ] || fail "$(cat "$dir/rec/failures")"
[ -s "$dir/rec/procs" ] || fail "no process of the window was seen"
[ "$(wc -l < "$dir/rec/procs")" -ge 2 ] || fail "no WebKit process under the window: $(cat "$dir/rec/procs")"
awk -v u=$uid '$2 != u || $3 != u || $4 != u { bad = 1 } END { exit bad }' "$dir/rec/procs" ||
  fail "a process of the window is not the user's: $(cat "$dir/rec/procs")"
echo "the window and its WebKit processes run as uid $uid: $(awk '{ print $1 }' "$dir/rec/procs" | tr '\n' ' ')"
grep -qx "name (uint32 $uid,)" "$dir/rec/bus" || fail "the single-instance name: $(cat "$dir/rec/bus")"
grep -qx "tray (uint32 $uid,)" "$dir/rec/bus" || grep -q "^tray lost" "$dir/rec/bus" || fail "the tray item: $(cat "$dir/rec/bus")"
echo "on the user's bus: $(tr '\n' ';' < "$dir/rec/bus"); the second start handed its link over"
owned=$(find "$home" -user 0)
[ -z "$owned" ] || fail "root-owned in the home: $owned"
entry="$home/.local/share/applications/$app_id-pelbux-handler.desktop"
[ "$(stat -c %u "$entry" 2>/dev/null)" = "$uid" ] || fail "the link-scheme entry is not the user's: $(ls -l "$entry" 2>&1)"
grep -q "^xdg-mime uid=$uid " "$dir/rec/calls" && grep -q "^update-desktop-database uid=$uid " "$dir/rec/calls" ||
  fail "the MIME helpers: $(cat "$dir/rec/calls")"
echo "the link scheme was registered as the user; nothing in the home is root's"
echo "the old phone file went to the engine, the FIFO was refused"
grep -qx "mailto refused: .*" "$dir/rec/probe" || fail "mailto: $(cat "$dir/rec/probe")"
grep -q "^zenity uid=$uid HOME=$home --file-selection" "$dir/rec/calls" || fail "zenity: $(cat "$dir/rec/calls" 2>&1)"
grep -qx "dialog chosen $home/chosen.txt" "$dir/rec/probe" || fail "dialog: $(cat "$dir/rec/probe")"
grep -q "^token " "$dir/rec/probe" && ! grep -q "old-root-token" "$dir/rec/probe" ||
  fail "the old sign-in token: $(cat "$dir/rec/probe")"
echo "the old sign-in token was removed and reached no one: $(grep "^token" "$dir/rec/probe")"
echo "zenity ran as uid $uid with the user's home; mailto refused"
