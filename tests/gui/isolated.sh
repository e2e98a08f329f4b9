#!/bin/sh
# isolated.sh FAKES COMMAND...: runs COMMAND (as root) in a network and mount namespace of its
# own, with private, empty, root-only /run/pelbux, /run/pelbux-engine and /var/lib/pelbux
# (tmpfs: the engine's places), an empty /root (tmpfs), and, when FAKES is not empty, that
# directory over /usr/local/sbin: the first place on the product's fixed search path. The group
# file seen inside has the engine's group "pelbux" (unless the machine has one). With
# ISOLATED_USER=UID:HOME set, the passwd and group files name one more user, "pbxuser", with
# that uid (and gid) and home, a member of "pelbux", so a window can run as a desktop user whose
# home is the test's own and still reach the engine. The host's routing, the machine's engine
# and its files are never touched; the mount points are made on the host, root-only, when
# missing. A source or build tree that lies under /root (a clone in root's home) is bound back
# into the empty /root at its own path, so the test still finds its scripts and programs.
fakes="$1"
shift
tree=$(cd "$(dirname "$0")/../.." && pwd -P)
work=$(pwd -P)
exec unshare -m -n --propagation private sh -c '
  fakes=$1 tree=$2 work=$3; shift 3
  mkdir -p -m 0700 /run/pelbux /run/pelbux-engine /var/lib/pelbux &&
    mount -t tmpfs -o mode=0700 none /run/pelbux &&
    mount -t tmpfs -o mode=0755 none /run/pelbux-engine &&
    mount -t tmpfs -o mode=0700 none /var/lib/pelbux || exit 1
  n=0
  for d in "$tree" "$work"; do
    case "$d" in /root/*) ;; *) continue ;; esac
    n=$((n + 1))
    mkdir -p /run/pelbux/keep$n && mount --rbind "$d" /run/pelbux/keep$n || exit 1
  done
  mount -t tmpfs -o mode=0700 none /root || exit 1
  n=0
  for d in "$tree" "$work"; do
    case "$d" in /root/*) ;; *) continue ;; esac
    n=$((n + 1))
    mkdir -p "$d" && mount --move /run/pelbux/keep$n "$d" && rmdir /run/pelbux/keep$n || exit 1
  done
  cd "$work" &&
    { [ -z "$fakes" ] || mount --bind "$fakes" /usr/local/sbin; } || exit 1
  member=
  if [ -n "${ISOLATED_USER:-}" ]; then
    uid=${ISOLATED_USER%%:*} home=${ISOLATED_USER#*:}
    member=pbxuser
    { cat /etc/passwd; echo "pbxuser:x:$uid:$uid::$home:/bin/sh"; } > /run/pelbux/passwd &&
      chmod 644 /run/pelbux/passwd && mount --bind /run/pelbux/passwd /etc/passwd &&
      rm /run/pelbux/passwd || exit 1
  fi
  {
    grep -v "^pelbux:" /etc/group
    [ -z "$member" ] || echo "pbxuser:x:$uid:"
    old=$(grep "^pelbux:" /etc/group | head -n 1)
    if [ -n "$old" ]; then
      case "$old" in *:) echo "$old$member" ;; *) echo "$old${member:+,$member}" ;; esac
    else
      echo "pelbux:x:64999:$member"
    fi
  } > /run/pelbux/group && chmod 644 /run/pelbux/group && mount --bind /run/pelbux/group /etc/group &&
    rm /run/pelbux/group || exit 1
  exec "$@"
' sh "$fakes" "$tree" "$work" "$@"
