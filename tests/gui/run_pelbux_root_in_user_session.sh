#!/bin/sh
# The client as root (as sudo -E starts it) in the session of an unprivileged user who controls
# the home and the environment and plants what an attacker would: a link from the client's old
# configuration directory to a root-owned directory, a FIFO as the old kill-switch file, a module
# of the user's in GTK_MODULES and GIO's module path, WebKit's inspector variables, the bench's
# paint file, the user's own XDG directories. Two starts of the product under Xvfb, on a bus and
# display of root's own (only the product gets the user's environment), in namespaces of the
# test's own, with a passwd entry whose home is the test's directory. Then:
# - nothing was written through the link, and nothing in the home belongs to root;
# - the link-scheme entry and what xdg-mime and update-desktop-database write are the user's;
# - no inspector listened, the planted module was never loaded, the paint file never written;
# - the old phone file was moved into root's state directory, the FIFO was refused at once
#   (the second start, which reads it before GTK starts, still paints its window);
# - the browser and the save dialog's zenity (stand-ins first on the fixed search path) ran as
#   the user, with the user's passwd home; a mailto link was refused.
# Usage: run_pelbux_root_in_user_session.sh PELBUX WINDOW_PAINTED PLANTED_MODULE USER_PROGRAMS_PROBE
set -u
pelbux="$1" painted="$2" module="$3" probe="$4"
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }
[ "$(id -u)" = 0 ] && unshare -m -n true 2>/dev/null || { echo "needs root for its own namespaces: skipped"; exit 77; }
[ -d /usr/local/sbin ] || { echo "no /usr/local/sbin to put the stand-ins on: skipped"; exit 77; }
command -v xvfb-run >/dev/null 2>&1 || { echo "xvfb-run not installed: skipped"; exit 77; }
command -v dbus-run-session >/dev/null 2>&1 || { echo "dbus-run-session not installed: skipped"; exit 77; }

uid=64123
app_id=app.pelbux.desktop
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
chmod 755 "$dir"
home="$dir/home"
mkdir -p "$home/.config" "$home/.local/lib" "$dir/fakes" "$dir/rootdir"
chmod 700 "$home" "$dir/rootdir"
mkdir -m 1777 "$dir/rec"
ln -s "$dir/rootdir" "$home/.config/$app_id"
cp "$module" "$home/.local/lib/planted.so" || fail "no module to plant"
chown -R -h "$uid:$uid" "$home"

for prog in xdg-open zenity; do
  cat > "$dir/fakes/$prog" <<FAKE
#!/bin/sh
echo "$prog uid=\$(id -u) HOME=\$HOME \$*" >> "$dir/rec/calls"
[ "$prog" = zenity ] && echo "\$HOME/chosen.txt"
exit 0
FAKE
  chmod 755 "$dir/fakes/$prog"
done

# The user's environment, as sudo -E hands it on; only the product is started with it.
cat > "$dir/hostile.env" <<ENV
HOME=$home
SUDO_UID=$uid
SUDO_GID=$uid
USER=pbxuser
XDG_CONFIG_HOME=$home/.config
XDG_DATA_HOME=$home/.local/share
XDG_CACHE_HOME=$home/.cache
XDG_DATA_DIRS=$home/.local/share:/usr/share
GTK_MODULES=$home/.local/lib/planted.so
GTK3_MODULES=$home/.local/lib/planted.so
GIO_EXTRA_MODULES=$home/.local/lib
GIO_MODULE_DIR=$home/.local/lib
GST_PLUGIN_PATH=$home/.local/lib
WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:9333
WEBKIT_INSPECTOR_SERVER=127.0.0.1:9334
PELBUX_BENCH_FIRST_PAINT=$home/paint
LANG=C.UTF-8
LC_MESSAGES=/home/evil/locale
ENV

ISOLATED_USER="$uid:$home" "$here/isolated.sh" "$dir/fakes" xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
  dbus-run-session -- sh -c '
  pelbux=$1 painted=$2 probe=$3 dir=$4 uid=$5 app_id=$6
  home=$dir/home
  ip link set lo up
  start() {
    env -i DISPLAY="$DISPLAY" DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" XAUTHORITY="${XAUTHORITY:-}" \
      $(cat "$dir/hostile.env") "$pelbux" > "$dir/out.$1" 2>&1 & pid=$!
    i=0
    while ! "$painted" PELBUX && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
    "$painted" PELBUX || { kill $pid; echo "FAIL: start $1 did not paint its window within 30 s"; cat "$dir/out.$1"; exit 1; }
  }
  listening() {  # is anything listening on 127.0.0.1:$1 here?
    hex=$(printf "%04X" "$1")
    awk -v p=":$hex" "\$2 ~ p\"\$\" && \$4 == \"0A\" { found = 1 } END { exit !found }" /proc/net/tcp
  }
  apps=$home/.local/share/applications
  start 1
  # The set-up hook registers the link scheme: wait for the helpers to have run.
  i=0
  while [ ! -s "$apps/mimeinfo.cache" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  [ -s "$apps/mimeinfo.cache" ] || echo "FAIL: the link scheme was not registered" >> "$dir/rec/failures"
  for port in 9333 9334; do
    ! listening $port || echo "FAIL: an inspector listens on 127.0.0.1:$port" >> "$dir/rec/failures"
  done
  kill $pid; wait $pid

  # An earlier version left its files in the user'"'"'s configuration directory: the phone file is
  # moved into root'"'"'s state once; the kill-switch file is a FIFO, refused without waiting.
  setpriv --reuid=$uid --regid=$uid --clear-groups sh -c "
    rm \"$home/.config/$app_id\" && mkdir -m 700 \"$home/.config/$app_id\" &&
    mkfifo \"$home/.config/$app_id/pelbux-ks.json\" &&
    printf %s \"{\\\"enabled\\\":true,\\\"host\\\":\\\"192.168.43.1\\\",\\\"port\\\":1080,\\\"username\\\":\\\"\\\",\\\"password\\\":\\\"\\\"}\" > \"$home/.config/$app_id/phone-proxy.json\""
  start 2
  kill $pid; wait $pid
  state=/var/lib/pelbux/state/config/$app_id
  grep -q 192.168.43.1 "$state/phone-proxy.json" 2>/dev/null ||
    echo "FAIL: the old phone file was not moved into $state" >> "$dir/rec/failures"
  [ ! -e "$home/.config/$app_id/phone-proxy.json" ] ||
    echo "FAIL: the old phone file is still in the home" >> "$dir/rec/failures"
  [ -p "$home/.config/$app_id/pelbux-ks.json" ] && [ ! -e "$state/pelbux-ks.json" ] ||
    echo "FAIL: the FIFO was taken for a kill-switch file" >> "$dir/rec/failures"
  stat -c "%U %a %n" "$state" "$state/phone-proxy.json" >> "$dir/rec/state"

  "$probe" $uid > "$dir/rec/probe" 2>&1
  i=0
  while ! grep -q "^xdg-open" "$dir/rec/calls" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
' sh "$pelbux" "$painted" "$probe" "$dir" "$uid" "$app_id" || exit 1

[ ! -s "$dir/rec/failures" ] || fail "$(cat "$dir/rec/failures")"
echo "both starts painted; the link scheme was registered; no inspector listened"
[ -z "$(ls -A "$dir/rootdir")" ] || fail "written through the link: $(ls -lA "$dir/rootdir")"
owned=$(find "$home" -user 0)
[ -z "$owned" ] || fail "root-owned in the home: $owned"
echo "nothing written through the link, nothing in the home is root's"
entry="$home/.local/share/applications/$app_id-pelbux-handler.desktop"
[ "$(stat -c %u "$entry" 2>/dev/null)" = "$uid" ] || fail "the link-scheme entry is not the user's: $(ls -l "$entry" 2>&1)"
[ "$(stat -c %u "$home/.config/mimeapps.list" 2>/dev/null)" = "$uid" ] || fail "mimeapps.list is not the user's"
[ ! -e "$home/.local/lib/planted.so.loaded" ] || fail "the planted module was loaded: $(cat "$home/.local/lib/planted.so.loaded")"
[ ! -e "$home/paint" ] || fail "the product wrote the paint file of its environment"
echo "the planted module was never loaded; the paint file was never written"
grep -q "^root 700 " "$dir/rec/state" && grep -q "^root 600 " "$dir/rec/state" || fail "root's state: $(cat "$dir/rec/state")"
echo "the old phone file moved into root's state, the FIFO refused"
grep -qx "mailto refused: .*" "$dir/rec/probe" || fail "mailto: $(cat "$dir/rec/probe")"
grep -q "^xdg-open uid=$uid HOME=$home https://pelbux.example/" "$dir/rec/calls" || fail "browser: $(cat "$dir/rec/calls" 2>&1)"
grep -q "^zenity uid=$uid HOME=$home --file-selection" "$dir/rec/calls" || fail "zenity: $(cat "$dir/rec/calls" 2>&1)"
grep -qx "dialog chosen $home/chosen.txt" "$dir/rec/probe" || fail "dialog: $(cat "$dir/rec/probe")"
echo "the browser and zenity ran as uid $uid with the user's home; mailto refused"
