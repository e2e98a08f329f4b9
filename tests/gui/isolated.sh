#!/bin/sh
# isolated.sh FAKES COMMAND...: runs COMMAND (as root) in a network and mount namespace of its
# own, with private, empty, root-only /run/pelbux and /var/lib/pelbux (tmpfs), and, when FAKES
# is not empty, that directory over /usr/local/sbin: the first place on the product's fixed
# search path. The host's routing, the machine's engine lock and its files are never touched;
# the two mount points are made on the host, root-only as the client makes them, when missing.
fakes="$1"
shift
exec unshare -m -n --propagation private sh -c '
  fakes=$1; shift
  mkdir -p -m 0700 /run/pelbux /var/lib/pelbux &&
    mount -t tmpfs -o mode=0700 none /run/pelbux &&
    mount -t tmpfs -o mode=0700 none /var/lib/pelbux &&
    { [ -z "$fakes" ] || mount --bind "$fakes" /usr/local/sbin; } && exec "$@"
' sh "$fakes" "$@"
