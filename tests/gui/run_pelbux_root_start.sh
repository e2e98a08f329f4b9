#!/bin/sh
# A root start with no desktop user named (su, doas, a root shell on a user's display) refuses
# with its one line before anything of the window exists: the display's X socket is another
# user's (a socket of the test's own, on a private /tmp/.X11-unix). A root start on root's own
# display staying root is what gui.pelbux_boots runs.
# Usage: run_pelbux_root_start.sh PELBUX
set -u
pelbux="$1"
[ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null || { echo "needs root for a mount namespace: skipped"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
chmod 755 "$dir"
unshare -m --propagation private sh -c '
  pelbux=$1 dir=$2
  mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 none /tmp/.X11-unix || exit 3
  python3 -c "import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])" /tmp/.X11-unix/X5
  chown 65534 /tmp/.X11-unix/X5
  for su_env in "SUDO_UID=" "PKEXEC_UID=0"; do
    env -i DISPLAY=:5 HOME=/root PATH=/usr/bin:/bin LANG=C.UTF-8 $su_env XDG_RUNTIME_DIR="$dir" \
      timeout 20 "$pelbux" > "$dir/out" 2> "$dir/err"
    echo "$su_env rc=$?" >> "$dir/rcs"
    cat "$dir/out" "$dir/err" >> "$dir/said"
  done
' sh "$pelbux" "$dir" || { echo "FAIL: the namespace could not be set up"; exit 1; }
line="pelbux: started as root with no desktop user to become (no SUDO_UID or PKEXEC_UID): run pelbux as the user whose display this is"
printf '%s\n' "SUDO_UID= rc=1" "PKEXEC_UID=0 rc=1" | cmp -s - "$dir/rcs" || { echo "FAIL: exit codes: $(cat "$dir/rcs")"; exit 1; }
printf '%s\n%s\n' "$line" "$line" | cmp -s - "$dir/said" || { echo "FAIL: it said: $(cat "$dir/said")"; exit 1; }
echo "a root start on uid 65534's display refused with its one line, exit 1"
