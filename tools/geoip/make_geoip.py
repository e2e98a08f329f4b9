#!/usr/bin/env python3
"""Writes geoip.dat for the Xray core: a GeoIPList protobuf with one entry, "PRIVATE", holding
the private and reserved IPv4 ranges that the client's routing sends "direct" as geoip:private.

    make_geoip.py OUT            writes OUT
    make_geoip.py --list         prints the ranges, one a line

The core's release archive carries a geoip.dat with every country; the client names only
geoip:private, so one entry is all the core needs to load its rules. The encoding is the core's
own message set (app/router/config.proto):

    message CIDR      { bytes ip = 1; uint32 prefix = 2; }
    message GeoIP     { string country_code = 1; repeated CIDR cidr = 2; bool reverse_match = 3; }
    message GeoIPList { repeated GeoIP entry = 1; }

The documentation networks (192.0.2.0/24, 198.51.100.0/24, 203.0.113.0/24) and the benchmark
network 198.18.0.0/15 are deliberately not in the list, as in the stand-in core's built-in one:
the test network's "internet" lives on them, and the tunnel's own address 198.18.0.1 must not be
sent past the tunnel.
"""
import ipaddress
import os
import sys

PRIVATE_IPV4 = [
    "0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
    "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4", "240.0.0.0/4", "255.255.255.255/32",
]


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field(number, wire_type, payload):
    key = varint((number << 3) | wire_type)
    if wire_type == 2:
        return key + varint(len(payload)) + payload
    return key + payload


def cidr(text):
    net = ipaddress.ip_network(text, strict=True)
    return field(1, 2, net.network_address.packed) + field(2, 0, varint(net.prefixlen))


def geoip_list(code, ranges):
    entry = field(1, 2, code.encode()) + b"".join(field(2, 2, cidr(r)) for r in ranges)
    return field(1, 2, entry)


def main(argv):
    if len(argv) == 2 and argv[1] == "--list":
        print("\n".join(PRIVATE_IPV4))
        return 0
    if len(argv) != 2:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    data = geoip_list("PRIVATE", PRIVATE_IPV4)
    tmp = argv[1] + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
