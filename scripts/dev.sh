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
  desktop-file-utils
  iproute2 iputils-ping microsocks openssl curl procps psmisc util-linux
  chromium webkit2gtk-driver zbar-tools
)

install_missing() {
  local missing=()
  for p in "${APT_PACKAGES[@]}"; do
    # Node may come from elsewhere (a newer one than Debian's); keep it when it is there.
    if [[ $p == nodejs || $p == npm ]] && command -v node >/dev/null && command -v npm >/dev/null; then
      continue
    fi
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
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
  cmake --build --preset ci
}

# The test build of the whole-road test and the demo: only the product and the stand-in core,
# unoptimised (it is built for every test run, so it must be cheap).
build_e2e() {
  cmake --preset e2e >/dev/null
  cmake --build --preset e2e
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

run_tests() {
  local jobs=${PELBUX_TEST_JOBS:-4}
  local rc=0
  mkdir -p build/results
  rm -f build/results/*.xml
  # Everything in the main build: unit, driver, netns (root), gui (Xvfb), ui (node, chromium).
  ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600 \
        --output-junit "$root/build/results/main.xml" || rc=1
  # The sanitizer build of the pure code and the command surface.
  cmake --preset asan >/dev/null
  cmake --build --preset asan
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" -L 'unit|driver' --timeout 600 \
          --output-junit "$root/build/results/asan.xml" || rc=1
  # The fuzz targets (clang, libFuzzer): only they are built here, then each runs for 20 s.
  if cmake --preset fuzz >/dev/null && cmake --build build-fuzz -j "$jobs" --target pelbux_fuzz_targets; then
    tests/fuzz/run_all.sh build-fuzz 20 "$root/build/results/fuzz.xml" || rc=1
  else
    rc=1
  fi
  summary build/results/main.xml build/results/asan.xml build/results/fuzz.xml || rc=1
  return $rc
}

case "${1:-}" in
  run)
    install_missing
    build
    exec ./build/pelbux
    ;;
  test)
    install_missing
    build
    build_e2e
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
