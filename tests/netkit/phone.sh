#!/bin/sh
# The SOCKS5 "phone": microsocks in the given namespace, listening on ADDRESS:PORT, with a
# login when USER is given. Runs in the foreground (start it in the background and end it by
# its pid).   phone.sh NAMESPACE ADDRESS PORT [USER PASS]
set -eu
[ $# -eq 3 ] || [ $# -eq 5 ] || { echo "usage: $0 NAMESPACE ADDRESS PORT [USER PASS]" >&2; exit 2; }
if [ $# -eq 5 ]; then
    exec ip netns exec "$1" microsocks -i "$2" -p "$3" -u "$4" -P "$5"
fi
exec ip netns exec "$1" microsocks -i "$2" -p "$3"
