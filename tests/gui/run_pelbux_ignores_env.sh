#!/bin/sh
# The product takes no orders from its environment. The variables through which the test
# binaries point the engine at fakes are set to hostile values: a search path whose programs
# would record that root ran them, a resolver file and a saved copy that a start-up clean-up
# would write back and delete, kit and stand-in variables for the programs run. The engine
# (started with them, as `scripts/dev.sh run` starts it) runs its start-up clean-up with its
# fixed search path only (a recording fake of ip and resolvectl first on it, in the test's own
# namespaces), and the window renders beside it; none of the variables is used, and neither
# binary holds their names or the build tree's core place.
# Usage: run_pelbux_ignores_env.sh PELBUX ENGINE CORE_BUILD_DIR WINDOW_PAINTED
set -u
pelbux="$1"
engine="$2"
core_dir="$3"
painted="$4"
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }

# The engine names the variables only to drop them from its environment at start; the window
# has no use for any of them.
for name in PELBUX_EXEC_PATH PELBUX_RESOLV_CONF PELBUX_RESOLV_BACKUP XRAY_STANDIN_ "$core_dir"; do
  if strings -n 3 "$pelbux" | grep -qF -- "$name"; then fail "the window holds \"$name\""; fi
done
if strings -n 3 "$pelbux" | grep -qx 'NK_'; then fail 'the window holds "NK_"'; fi
if strings -n 3 "$engine" | grep -qF -- "$core_dir"; then fail "the engine holds \"$core_dir\""; fi
echo "the window holds none of the test variables, neither binary $core_dir"

command -v xvfb-run >/dev/null 2>&1 || { echo "xvfb-run not installed: skipped"; exit 77; }
command -v dbus-run-session >/dev/null 2>&1 || { echo "dbus-run-session not installed: skipped"; exit 77; }
[ "$(id -u)" = 0 ] && unshare -m -n true 2>/dev/null || { echo "needs root for its own namespaces: skipped"; exit 77; }
[ -d /usr/local/sbin ] || { echo "no /usr/local/sbin to put the fakes on: skipped"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export HOME="$dir/home" XDG_CACHE_HOME="$dir/cache" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config"
export XDG_RUNTIME_DIR="$dir/run"
export NO_AT_BRIDGE=1
mkdir -p "$HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$dir/hostile" "$dir/fixed"
chmod 700 "$XDG_RUNTIME_DIR"

# Every program the client may run at start, as the hostile search path would offer it.
for prog in ip id resolvectl xdg-mime update-desktop-database sh; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/hostile-ran"\n' "$prog" "$dir" > "$dir/hostile/$prog"
  chmod 755 "$dir/hostile/$prog"
done
# The fixed search path's first place: what ran, and with which kit variables.
for prog in ip resolvectl; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/fixed-ran"\nenv | grep -E "^(NK_|XRAY_STANDIN_)" >> "%s/passed-on"\nexit 0\n' \
    "$prog" "$dir" "$dir" > "$dir/fixed/$prog"
  chmod 755 "$dir/fixed/$prog"
done
tunnel='nameserver 77.88.8.8
nameserver 77.88.8.1
nameserver 8.8.8.8
nameserver 1.1.1.1'
printf '%s\n' "$tunnel" > "$dir/resolv.conf"
printf 'nameserver 192.0.2.66\n' > "$dir/resolv.conf.saved"
export PELBUX_EXEC_PATH="$dir/hostile"
export PELBUX_RESOLV_CONF="$dir/resolv.conf" PELBUX_RESOLV_BACKUP="$dir/resolv.conf.saved"
export NK_RESOLVECTL_LOG="$dir/nk.log" XRAY_STANDIN_SCRIPT="$dir/standin.json"

"$here/isolated.sh" "$dir/fixed" xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" dbus-run-session -- sh -c '
  . "$4/session.sh"
  trap "stop_engine" EXIT
  start_engine "$5" "$2/engine.log" || exit 1
  "$1" & pid=$!
  i=0
  # The window has rendered and the start-up clean-up has run its programs.
  while { ! "$3" PELBUX || ! grep -q "^ip " "$2/fixed-ran" 2>/dev/null; } && [ $i -lt 300 ]; do
    sleep 0.1; i=$((i + 1))
  done
  "$3" PELBUX && ok=1 || ok=
  kill $pid 2>/dev/null; wait $pid 2>/dev/null
  [ -n "$ok" ] || { echo "FAIL: the window did not render within 30 s"; exit 1; }
' sh "$pelbux" "$dir" "$painted" "$here" "$engine" || exit 1
echo "the window rendered beside the engine"

[ ! -e "$dir/hostile-ran" ] || fail "a program from PELBUX_EXEC_PATH ran: $(cat "$dir/hostile-ran")"
grep -q '^ip rule del fwmark 255 lookup 100' "$dir/fixed-ran" 2>/dev/null ||
  fail "the start-up clean-up did not run through the fixed search path: $(cat "$dir/fixed-ran" 2>/dev/null)"
[ ! -s "$dir/passed-on" ] || fail "kit variables handed on: $(cat "$dir/passed-on")"
[ "$(cat "$dir/resolv.conf")" = "$tunnel" ] || fail "PELBUX_RESOLV_CONF was rewritten"
[ "$(cat "$dir/resolv.conf.saved")" = "nameserver 192.0.2.66" ] || fail "PELBUX_RESOLV_BACKUP was used"
[ ! -e "$dir/nk.log" ] || fail "NK_RESOLVECTL_LOG was used"
echo "no test variable was used"
