#!/usr/bin/env bash
# Runs the accessibility probe on a virtual display of its own, under a
# private session bus that starts the accessibility bus on demand, with a
# private home that is removed afterwards. 77 (skipped) without the
# accessibility bus launcher.
set -uo pipefail
exe=$1
if [ ! -x /usr/libexec/at-spi-bus-launcher ] || ! command -v dbus-run-session >/dev/null; then
  echo "skipped: no accessibility bus launcher (at-spi2-core) or dbus-run-session"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" \
  XDG_RUNTIME_DIR="$tmp/runtime"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset NO_AT_BRIDGE AT_SPI_BUS_ADDRESS
first=$((200 + RANDOM % 700))
exec xvfb-run -a -n "$first" -s "-screen 0 1024x768x24 -nolisten tcp" dbus-run-session -- "$exe" </dev/null
