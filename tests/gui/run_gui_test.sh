#!/bin/sh
# Runs gui_probe twice on one website-data directory under Xvfb and a private D-Bus: the second
# run checks that the page's local storage survived the first. Exit 77 (skipped) without Xvfb.
set -u
probe="$1"
command -v xvfb-run >/dev/null 2>&1 || { echo "xvfb-run not installed: skipped"; exit 77; }
command -v dbus-run-session >/dev/null 2>&1 || { echo "dbus-run-session not installed: skipped"; exit 77; }
command -v xwininfo >/dev/null 2>&1 || { echo "xwininfo not installed: skipped"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export HOME="$dir/home" XDG_CACHE_HOME="$dir/cache" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config"
export NO_AT_BRIDGE=1 GTK_A11Y=none
mkdir -p "$HOME" "$XDG_CACHE_HOME"
for args in "" "--expect-stored"; do
  # shellcheck disable=SC2086
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    dbus-run-session -- "$probe" --data-dir "$dir/webview" $args || exit 1
done
