"""A name server that takes every query and never answers (UDP and TCP on ADDRESS:53).

usage: silent_resolver.py ADDRESS LOG   (writes "ready", then one "query" line per query)
"""
import select
import socket
import sys


def main():
    address, log_path = sys.argv[1], sys.argv[2]
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((address, 53))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind((address, 53))
    tcp.listen(16)
    held = []  # accepted connections stay open and silent
    with open(log_path, "a", buffering=1) as log:
        log.write("ready\n")
        while True:
            ready, _, _ = select.select([udp, tcp], [], [])
            for s in ready:
                if s is udp:
                    udp.recvfrom(4096)
                else:
                    conn, _ = tcp.accept()
                    held.append(conn)
                log.write("query\n")


if __name__ == "__main__":
    main()
