#!/usr/bin/env bash
# Main-loop pause per page command, run by hand after a build: starts the
# staged program on a virtual display inside a private network namespace (so
# that window "main" can use a granted web port without touching the
# machine's), drives its page calls from the stand-in server's driver page and
# prints, per command, the longest pause of the shell's main loop while the
# call was out and in the seconds after it (goal: 50 ms).
#   bash bench/mainloop/run.sh [rounds]        (BUILD_DIR defaults to build)
# KEEP=1 keeps the run's folder (shell log, gaps.txt).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
module_dir=$(mktemp -d)
trap 'rm -rf "$module_dir"' EXIT
cc -shared -fPIC -O2 -o "$module_dir/gap_meter.so" bench/mainloop/gap_meter.c \
  $(pkg-config --cflags --libs gtk+-3.0)
export NO_AT_BRIDGE=1
unshare -n bash -c 'ip link set lo up &&
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x900x24 -nolisten tcp" "$@"' bash \
  python3 bench/mainloop/gaps.py "$BUILD_DIR/standin-bundle/Tolvane.app" "$module_dir/gap_meter.so" "${1:-3}" </dev/null
