#!/usr/bin/env bash
# Builds the real Xray core from its Go module at the pinned release, with the ordinary Go
# client, and writes our own geoip.dat beside it:
#
#   xray-core.sh DIR     ->  DIR/bin/xray, DIR/bin/geoip.dat, DIR/bin/version
#
# Go's module and build caches make a second run cheap; an existing program of the pinned
# version is kept as it is. When the core cannot be built, DIR/unavailable holds one line
# saying why (the test run and `dev.sh run` print it) and the script exits 1. Nothing of the
# core's source enters the tree: it stays in Go's module cache.
set -euo pipefail

# The one setting: the release of github.com/xtls/xray-core that the tests and `run` use.
XRAY_CORE_VERSION=1.260327.0

here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: xray-core.sh DIR}
mkdir -p "$dir/bin"
dir=$(cd "$dir" && pwd)
module=github.com/xtls/xray-core
rm -f "$dir/unavailable"

fail() {
  echo "the real Xray core v$XRAY_CORE_VERSION was not built: $*" | tee "$dir/unavailable" >&2
  exit 1
}

if [[ -x $dir/bin/xray && -f $dir/bin/geoip.dat && "$(cat "$dir/bin/version" 2>/dev/null)" == "$XRAY_CORE_VERSION" ]]; then
  exit 0
fi

go=$(command -v go || true)
[[ -n $go ]] || { [[ -x /usr/local/go/bin/go ]] && go=/usr/local/go/bin/go; }
[[ -n $go ]] || fail "no go command (install golang-go)"

# The toolchain: the local one when it is new enough for the module's go.mod, else the go
# command's own switch to the release it asks for (fetched from the module proxy like a module).
have=$(GOTOOLCHAIN=local "$go" env GOVERSION 2>/dev/null) || fail "$go does not run"
have=${have#go}
older() {  # older A B: version A is below version B
  [[ $1 != "$2" && "$(printf '%s\n%s\n' "$1" "$2" | sort -V | head -1)" == "$1" ]]
}
modinfo=$(cd /tmp && GOTOOLCHAIN=local GOFLAGS=-mod=mod "$go" mod download -json "$module@v$XRAY_CORE_VERSION" 2>&1) || {
  # -json reports the refusal as its "Error" member; anything else is shown as the go command said it.
  why=$(printf '%s' "$modinfo" | sed -n 's/^[[:space:]]*"Error": "\(.*\)",\{0,1\}$/\1/p' | head -1)
  [[ -n $why ]] || why=$(printf '%s' "$modinfo" | grep -m1 -i 'error\|refused\|not found\|dial' || printf '%s' "$modinfo" | tail -1)
  fail "go mod download: $why"
}
gomod=$(printf '%s' "$modinfo" | sed -n 's/^[[:space:]]*"GoMod": "\(.*\)",\{0,1\}$/\1/p')
want=$(sed -n 's/^go \([0-9][0-9.]*\)$/\1/p' "$gomod" | head -1)
[[ -n $want ]] || fail "no go line in $gomod"
[[ $want == *.*.* ]] || want="$want.0"
toolchain=local
if older "$have" "$want"; then
  older "$have" 1.21 && fail "go $have is older than the core's go $want and cannot switch toolchains (it needs go 1.21 or newer)"
  toolchain=go$want
  echo "go $have is older than the core's go $want: building with GOTOOLCHAIN=$toolchain"
fi

echo "building the real Xray core v$XRAY_CORE_VERSION with go $( [[ $toolchain == local ]] && echo "$have" || echo "${toolchain#go}")"
log=$dir/build.log
# Static, as the release archive's program is.
if ! (cd /tmp && GOTOOLCHAIN=$toolchain CGO_ENABLED=0 GOBIN="$dir/bin" \
      "$go" install "$module/main@v$XRAY_CORE_VERSION") >"$log" 2>&1; then
  fail "go install: $(grep -v '^go: downloading' "$log" | tail -1)"
fi
mv -f "$dir/bin/main" "$dir/bin/xray"
python3 "$here/tools/geoip/make_geoip.py" "$dir/bin/geoip.dat" || fail "geoip.dat not written"
# The whole output first: `| head -1` would close the pipe under a core still writing, and the
# pipeline would then fail on the core's broken pipe, not on a program that does not run.
version_text=$("$dir/bin/xray" version) || fail "the program built does not run"
printf '%s\n' "${version_text%%$'\n'*}" >"$log.version"
echo "$XRAY_CORE_VERSION" >"$dir/bin/version"
echo "the real Xray core: $dir/bin/xray ($(cat "$log.version"))"
