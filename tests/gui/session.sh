# Sourced by the window tests inside their own namespaces (tests/gui/isolated.sh), as root.
#   start_engine ENGINE LOG   the engine as root, unless one answers on its socket already (as
#                             `scripts/dev.sh run` does); waits for the socket
#   stop_engine               ends the engine start_engine started (its session torn down)
#   user_bus UID DIR [bare]   a session bus of the user UID at DIR/bus, run as that user (the
#                             user's session bus refuses root); exports DBUS_SESSION_BUS_ADDRESS.
#                             "bare": a bus that starts no service on demand (no secret service,
#                             no keyring: a desktop without one)
#   stop_user_bus
engine_sock=/run/pelbux-engine/engine.sock
engine_pid=
start_engine() {
  if [ -S "$engine_sock" ] && python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])' "$engine_sock" 2>/dev/null; then
    return 0
  fi
  "$1" > "$2" 2>&1 & engine_pid=$!
  n=0
  while [ ! -S "$engine_sock" ] && [ $n -lt 300 ] && kill -0 $engine_pid 2>/dev/null; do sleep 0.1; n=$((n + 1)); done
  [ -S "$engine_sock" ] || { echo "FAIL: the engine did not open $engine_sock: $(cat "$2")"; return 1; }
}
stop_engine() {
  [ -n "$engine_pid" ] || return 0
  kill $engine_pid 2>/dev/null; wait $engine_pid 2>/dev/null; engine_pid=
}
bus_pid=
user_bus() {
  mkdir -p "$2" && chown "$1:$1" "$2" && chmod 700 "$2" || return 1
  config=--session
  if [ "${3:-}" = bare ]; then
    cat > "$2/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    chown "$1:$1" "$2/bus.conf"
    config=--config-file="$2/bus.conf"
  fi
  setpriv --reuid="$1" --regid="$1" --init-groups env -i PATH=/usr/bin:/bin \
    dbus-daemon "$config" --nofork --nopidfile --address="unix:path=$2/bus" > /dev/null 2>&1 & bus_pid=$!
  n=0
  while [ ! -S "$2/bus" ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
  [ -S "$2/bus" ] || { echo "FAIL: the user's session bus did not start"; return 1; }
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$2/bus"
}
stop_user_bus() {
  [ -n "$bus_pid" ] || return 0
  kill $bus_pid 2>/dev/null; wait $bus_pid 2>/dev/null; bus_pid=
}
