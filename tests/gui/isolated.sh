#!/bin/sh
# isolated.sh FAKES COMMAND...: runs COMMAND (as root) in a network and mount namespace of its
# own, with private, empty, root-only /run/pelbux and /var/lib/pelbux (tmpfs), an empty /root
# (tmpfs: root's own home, where the client as root keeps what belongs to root's desktop), and,
# when FAKES is not empty, that directory over /usr/local/sbin: the first place on the product's
# fixed search path. With ISOLATED_USER=UID:HOME set, the passwd and group files seen inside
# name one more user, "pbxuser", with that uid (and gid) and home, so the client can find a
# desktop user whose home is the test's own. The host's routing, the machine's engine lock and
# its files are never touched; the mount points are made on the host, root-only as the client
# makes them, when missing.
fakes="$1"
shift
exec unshare -m -n --propagation private sh -c '
  fakes=$1; shift
  mkdir -p -m 0700 /run/pelbux /var/lib/pelbux &&
    mount -t tmpfs -o mode=0700 none /run/pelbux &&
    mount -t tmpfs -o mode=0700 none /var/lib/pelbux &&
    mount -t tmpfs -o mode=0700 none /root &&
    { [ -z "$fakes" ] || mount --bind "$fakes" /usr/local/sbin; } || exit 1
  if [ -n "${ISOLATED_USER:-}" ]; then
    uid=${ISOLATED_USER%%:*} home=${ISOLATED_USER#*:}
    { cat /etc/passwd; echo "pbxuser:x:$uid:$uid::$home:/bin/sh"; } > /run/pelbux/passwd &&
      { cat /etc/group; echo "pbxuser:x:$uid:"; } > /run/pelbux/group &&
      chmod 644 /run/pelbux/passwd /run/pelbux/group &&
      mount --bind /run/pelbux/passwd /etc/passwd && mount --bind /run/pelbux/group /etc/group &&
      rm /run/pelbux/passwd /run/pelbux/group || exit 1
  fi
  exec "$@"
' sh "$fakes" "$@"
