#!/usr/bin/env bash
# The halo's follow with a moving pointer, run by hand after a build: starts
# the staged program on a virtual 1920x1080 display with openbox, inside a
# private network namespace (as bench/mainloop does), shows the halo from the
# stand-in server's driver page and moves the pointer with xdotool (31 moves
# a second). Per case it prints the main loop's paused time in 8 s, its
# pauses over 16 and 50 ms and the longest, the follow thread's period (p50,
# p90, p99) and the halo web process's processor time. The cases run without
# a compositing manager and with `xcompmgr -n`, the pointer still and moving.
#   bash bench/halo_follow/run.sh            (BUILD_DIR defaults to build)
# SCREEN_NUMBER picks the virtual display (default 75); CASES chooses among
# "none", "xcompmgr -n" and "xcompmgr -c" (default "none,xcompmgr -n");
# WENDLE_EXE runs another build of the program; KEEP=1 keeps the run's
# folders.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
module_dir=$(mktemp -d)
trap 'rm -rf "$module_dir"' EXIT
cc -shared -fPIC -O2 -o "$module_dir/gap_meter.so" bench/mainloop/gap_meter.c \
  $(pkg-config --cflags --libs gtk+-3.0)
export NO_AT_BRIDGE=1
# On a machine shared with other work the pauses are mostly the shell
# waiting for a processor (the table says how long); as root the run gets
# ahead of the rest.
prio=()
if [ "$(id -u)" = 0 ]; then prio=(nice -n -10); fi
"${prio[@]}" unshare -n bash -c 'ip link set lo up && exec dbus-run-session -- "$@"' bash \
  python3 bench/halo_follow/follow.py "$BUILD_DIR/standin-bundle/Tolvane.app" "$module_dir/gap_meter.so" \
  "${SCREEN_NUMBER:-75}" </dev/null
