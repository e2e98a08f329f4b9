#!/usr/bin/env bash
# Installs what is missing on a Debian 12 machine, builds, and then runs the client ("run"),
# every test ("test") or the whole product against a mock of the service and a stand-in core in
# namespaces of its own ("demo"). Run as root on a fresh machine: it installs its own apt and
# npm packages.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git python3 clang libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libayatana-appindicator3-1
  libayatana-appindicator3-dev nlohmann-json3-dev libasio-dev libssl-dev libbrotli-dev brotli
  libgtest-dev libgmock-dev libre2-dev
  nodejs npm
  xvfb xauth x11-utils dbus dbus-x11 libglib2.0-bin gnome-keyring zenity xdg-utils
  desktop-file-utils openbox
  iproute2 iputils-ping microsocks tinyproxy socat openssl curl procps psmisc util-linux
  chromium-headless-shell webkit2gtk-driver zbar-tools fontconfig fonts-dejavu-core
  nftables
)

# One line before each long step, so a first run that builds for minutes says what it is at.
step() { echo "== dev.sh: $*"; }

install_missing() {
  step "checking the system packages (apt) and Node.js"
  local missing=()
  for p in "${APT_PACKAGES[@]}"; do
    # Node may come from elsewhere (a newer one than Debian's); keep it when it is there.
    if [[ $p == nodejs || $p == npm ]] && command -v node >/dev/null && command -v npm >/dev/null; then
      continue
    fi
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # The real Xray core is built with the Go client; Debian's own is taken only when there is none.
  if ! command -v go >/dev/null && [[ ! -x /usr/local/go/bin/go ]] &&
     ! dpkg-query -W -f='${Status}' golang-go 2>/dev/null | grep -q "install ok installed"; then
    missing+=(golang-go)
  fi
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  # The page's build tools need Node.js 20 or newer; Debian 12's own is 18. The npm registry
  # carries Node itself, so take it from there when the system one is too old.
  local major
  major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
  if ((major < 20)); then
    echo "Node.js $major is too old for the page build; installing Node.js 20 from npm"
    npm install -g --silent node@20
    hash -r
  fi
}

build() {
  cmake --preset ci >/dev/null
  step "building the page (ui/ with npm; a few minutes the first time)"
  cmake --build --preset ci --target pelbux_assets_page
  step "building the program (build/: the window, the engine, their tests)"
  cmake --build --preset ci
}

# The real Xray core (scripts/xray-core.sh: the pinned release, built by Go into the build
# tree, with our geoip.dat). A core that cannot be built is no build failure: the realcore tests
# skip and the summary says why, and `run` starts the window without it.
build_core() {
  step "building the Xray core (build/xray-core/ with Go; a few minutes the first time)"
  bash scripts/xray-core.sh build/xray-core >build/xray-core.log 2>&1 || true
  grep -v '^go: downloading' build/xray-core.log || true
}

# The core and its geoip.dat where the product looks for them: its own directory.
place_core() {
  if [[ -f build/xray-core/unavailable ]]; then
    echo "$(cat build/xray-core/unavailable); starting the window without a core"
    return
  fi
  cp -f build/xray-core/bin/xray build/xray
  cp -f build/xray-core/bin/geoip.dat build/geoip.dat
}

# The test build of the whole-road test and the demo: only the product and the stand-in core,
# unoptimised (it is built for every test run, so it must be cheap).
build_e2e() {
  cmake --preset e2e >/dev/null
  step "building the test build (build-e2e/: the page against the mock, the window, the engine, the stand-in core)"
  cmake --build --preset e2e
}

# The engine's socket (the PELBUX_ENGINE_SOCKET_DIR and PELBUX_ENGINE_GROUP settings' defaults).
ENGINE_SOCKET=/run/pelbux-engine/engine.sock
ENGINE_GROUP=pelbux
# The proxy core's own system user (the PELBUX_CORE_USER setting's default).
CORE_USER=pelbux-core

engine_answers() {
  [[ -S $ENGINE_SOCKET ]] &&
    python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "$ENGINE_SOCKET" 2>/dev/null
}

# As root: the engine (unless one already answers on its socket), the group with the desktop user
# (SUDO_USER) in it, then the window, which drops itself to that user (without one it stays
# root's and still reaches the engine through the socket). The engine started here is stopped,
# its session torn down, when the window ends.
run_window() {
  if [[ $(id -u) != 0 ]]; then
    echo "run it as root (sudo -E): the engine that drives the tunnel needs root" >&2
    exit 2
  fi
  getent group "$ENGINE_GROUP" >/dev/null || groupadd --system "$ENGINE_GROUP"
  id -u "$CORE_USER" >/dev/null 2>&1 ||
    useradd --system --no-create-home --home-dir / --shell /usr/sbin/nologin "$CORE_USER"
  if [[ -n ${SUDO_USER:-} && $SUDO_USER != root ]] &&
     ! id -nG "$SUDO_USER" | tr ' ' '\n' | grep -qx "$ENGINE_GROUP"; then
    usermod -aG "$ENGINE_GROUP" "$SUDO_USER"
    echo "added $SUDO_USER to the group $ENGINE_GROUP (the engine serves its members)"
  fi
  local engine_pid="" rc=0 i
  if ! engine_answers; then
    ./build/pelbux-engine &
    engine_pid=$!
    for ((i = 0; i < 100; i++)); do
      engine_answers && break
      kill -0 "$engine_pid" 2>/dev/null || break
      sleep 0.1
    done
    engine_answers || echo "the engine did not start; the window opens without it" >&2
  fi
  ./build/pelbux || rc=$?
  if [[ -n $engine_pid ]]; then
    kill -TERM "$engine_pid" 2>/dev/null || true
    wait "$engine_pid" || true
  fi
  return $rc
}

summary() {
  python3 - "$@" <<'PY'
import sys, xml.etree.ElementTree as ET
passed = failed = skipped = 0
for path in sys.argv[1:]:
    try:
        root = ET.parse(path).getroot()
    except Exception:
        failed += 1
        continue
    for case in root.iter("testcase"):
        if case.find("failure") is not None or case.find("error") is not None:
            failed += 1
        elif case.find("skipped") is not None or case.get("status") in ("notrun", "disabled"):
            skipped += 1
        else:
            passed += 1
print(f"{passed} passed, {failed} failed, {skipped} skipped")
sys.exit(1 if failed else 0)
PY
}

# The sanitizer tree (the pure code and the command surface) and the fuzz targets (libFuzzer;
# only they are built there). Both use clang: its sanitizer tree builds in about four fifths of
# GCC's processor time and its tests run in less than half, and the main tree keeps GCC.
build_asan() {
  cmake --preset asan >/dev/null && cmake --build --preset asan
}
build_fuzz() {
  cmake --preset fuzz >/dev/null && cmake --build build-fuzz -j "$(nproc)" --target pelbux_fuzz_targets
}

# Builds the sanitizer tree, then the fuzz tree, each writing build/results/NAME.log and, once
# it ends, NAME.rc with its exit status.
build_side_trees() {
  local name
  for name in asan fuzz; do
    local rc=0
    "build_$name" >"build/results/$name-build.log" 2>&1 || rc=$?
    echo "$rc" >"build/results/$name-build.rc"
  done
}

# PID...: the processes and everything they started back at the normal priority (as root; for
# anyone else they stay where they are and only finish later).
raise_priority() {
  local p kids
  for p in "$@"; do
    renice -n 0 -p "$p" >/dev/null 2>&1 || true
    kids=$(pgrep -P "$p" || true)
    if [[ -n $kids ]]; then raise_priority $kids; fi
  done
}

# Waits for the side build NAME, shows its output and returns its status.
side_build_result() {
  local name=$1 side=$2
  while [[ ! -f build/results/$name-build.rc ]] && kill -0 "$side" 2>/dev/null; do sleep 1; done
  cat "build/results/$name-build.log" 2>/dev/null
  return "$(cat "build/results/$name-build.rc" 2>/dev/null || echo 1)"
}

run_tests() {
  # Tests at once: one per core, and never fewer than four, since most of them spend their time
  # waiting on timers and peers rather than computing.
  local cores jobs
  cores=$(nproc)
  jobs=${PELBUX_TEST_JOBS:-$((cores > 4 ? cores : 4))}
  local rc=0 side
  mkdir -p build/results
  rm -f build/results/*.xml build/results/*-build.rc build/results/*-build.log
  # The sanitizer and fuzz trees build beside the main suite, which spends much of its time
  # waiting on timers, peers and browsers. At the lowest priority they take only the processor
  # time the tests leave; each is raised back once the next step needs it.
  ( renice -n 19 -p $BASHPID >/dev/null || true; build_side_trees ) &
  side=$!
  # Everything in the main build: unit, driver, netns (root), gui (Xvfb), ui (node, chromium).
  ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600 \
        --output-junit "$root/build/results/main.xml" || rc=1
  # The sanitizer build (the rest of it, now at the normal priority; the fuzz build after it
  # stays low) and its run of the pure code and the command surface.
  [[ -f build/results/asan-build.rc ]] || raise_priority $(pgrep -P "$side" || true)
  if side_build_result asan "$side"; then
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir build-asan --output-on-failure -j "$jobs" -L 'unit|driver' --timeout 600 \
            --output-junit "$root/build/results/asan.xml" || rc=1
  else
    echo "the sanitizer build failed"
    rc=1
  fi
  # The fuzz targets, each for 20 s.
  raise_priority "$side"
  if side_build_result fuzz "$side"; then
    tests/fuzz/run_all.sh build-fuzz 20 "$root/build/results/fuzz.xml" || rc=1
  else
    echo "the fuzz build failed"
    rc=1
  fi
  wait "$side" || true
  if [[ -f build/xray-core/unavailable ]]; then
    echo "realcore tests skipped: $(cat build/xray-core/unavailable)"
  fi
  summary build/results/main.xml build/results/asan.xml build/results/fuzz.xml || rc=1
  return $rc
}

case "${1:-}" in
  run)
    install_missing
    build
    mkdir -p build
    build_core
    place_core
    run_window
    ;;
  test)
    install_missing
    build
    build_e2e
    build_core
    run_tests
    ;;
  demo)
    [ "$(id -u)" = 0 ] || { echo "the demo makes network namespaces: run it as root" >&2; exit 2; }
    install_missing
    build_e2e
    exec python3 tests/gui/whole_road/demo.py --build build-e2e --results build/results/demo
    ;;
  *)
    echo "usage: $0 run|test|demo" >&2
    exit 2
    ;;
esac
