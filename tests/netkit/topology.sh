#!/bin/sh
# The test network: a client namespace whose uplink (a veth pair) leads to an "internet"
# namespace. The internet answers on documentation addresses and on the fixed public addresses
# the client needs, all bound to its loopback, and routes the uplink's LAN back.
#
#   topology.sh up PREFIX     makes PREFIX-c (client) and PREFIX-i (internet)
#   topology.sh up PREFIX middle
#                             the same with PREFIX-m between them: the client's gateway is
#                             there, a router to the internet where a censor's rules are laid
#   topology.sh down PREFIX   removes them (processes inside must have been ended first)
#
# Client side: uplink device PREFIXu, 192.168.150.2/24, default route via 192.168.150.1.
# With the middle: PREFIXg (192.168.150.1/24) is the middle's, which forwards through PREFIXx
# (10.150.0.1/30) to the internet's PREFIXy (10.150.0.2/30); the internet routes the LAN back.
# Internet side: PREFIXg, 192.168.150.1/24; loopback holds 203.0.113.1-203.0.113.20,
# 198.51.100.1-198.51.100.5 and the public resolvers and check addresses listed below.
set -eu

PUBLIC_ADDRESSES="77.88.8.8 77.88.8.1 8.8.8.8 8.8.4.4 1.1.1.1 131.107.255.255"

usage() { echo "usage: $0 up|down PREFIX [middle]" >&2; exit 2; }
case $#:${3:-} in 2:|3:middle) ;; *) usage ;; esac
cmd=$1 p=$2 with=${3:-}
case $p in *[!a-z0-9]*|'') echo "PREFIX must be lower-case letters and digits" >&2; exit 2;; esac
[ ${#p} -le 12 ] || { echo "PREFIX is at most 12 characters (interface names)" >&2; exit 2; }
c="$p-c" i="$p-i" m="$p-m"

case $cmd in
up)
    ip netns add "$c"
    ip netns add "$i"
    g=$i
    if [ "$with" = middle ]; then
        g=$m
        ip netns add "$m"
        ip -n "$m" link set lo up
        ip link add "${p}x" netns "$m" type veth peer name "${p}y" netns "$i"
        ip -n "$m" addr add 10.150.0.1/30 dev "${p}x"
        ip -n "$i" addr add 10.150.0.2/30 dev "${p}y"
        ip -n "$m" link set "${p}x" up
        ip -n "$i" link set "${p}y" up
        ip -n "$m" route add default via 10.150.0.2 dev "${p}x"
        ip -n "$i" route add 192.168.150.0/24 via 10.150.0.1 dev "${p}y"
        ip netns exec "$m" sysctl -q -w net.ipv4.ip_forward=1
    fi
    ip link add "${p}u" netns "$c" type veth peer name "${p}g" netns "$g"
    ip -n "$c" link set lo up
    ip -n "$i" link set lo up
    ip -n "$c" addr add 192.168.150.2/24 dev "${p}u"
    ip -n "$g" addr add 192.168.150.1/24 dev "${p}g"
    ip -n "$c" link set "${p}u" up
    ip -n "$g" link set "${p}g" up
    ip -n "$c" route add default via 192.168.150.1 dev "${p}u"
    n=1
    while [ $n -le 20 ]; do ip -n "$i" addr add "203.0.113.$n/32" dev lo; n=$((n + 1)); done
    n=1
    while [ $n -le 5 ]; do ip -n "$i" addr add "198.51.100.$n/32" dev lo; n=$((n + 1)); done
    for a in $PUBLIC_ADDRESSES; do ip -n "$i" addr add "$a/32" dev lo; done
    ;;
down)
    ip netns del "$c" 2>/dev/null || true
    ip netns del "$i" 2>/dev/null || true
    ip netns del "$m" 2>/dev/null || true
    ;;
*) usage ;;
esac
