#!/bin/sh
# A self-signed certificate for the fake nodes:  make_cert.sh DIR NAME  ->  DIR/NAME.crt, DIR/NAME.key
set -eu
[ $# -eq 2 ] || { echo "usage: $0 DIR NAME" >&2; exit 2; }
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=$2" -addext "subjectAltName=DNS:$2" \
    -keyout "$1/$2.key" -out "$1/$2.crt" >/dev/null 2>&1
