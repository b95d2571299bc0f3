#!/usr/bin/env bash
# Runs one GUI test case on its own virtual display, with a private home and
# private XDG folders that are removed afterwards.
set -uo pipefail
exe=$1
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache" \
  XDG_STATE_HOME="$tmp/state" XDG_RUNTIME_DIR="$tmp/runtime" KEELWORK_DATA_DIR="$tmp/keelwork"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR" "$KEELWORK_DATA_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset KEELWORK_WEB_PORT
export WENDLE_TEST_TMP="$tmp"
# No accessibility bus in the virtual session.
export NO_AT_BRIDGE=1
export WEBKIT_DISABLE_COMPOSITING_MODE=1
# Concurrent `xvfb-run -a` runs can race for the same display number: start
# each search at a different one.
first=$((200 + RANDOM % 700))
xvfb-run -a -n "$first" -s "-screen 0 1024x768x24 -nolisten tcp" "$exe" "$@" </dev/null
