#!/usr/bin/env bash
# The halo's follow with a moving pointer beside its anchor, run by hand after
# a build: on a virtual display with openbox (and, per case, a compositing
# manager), inside a private network namespace (as bench/mainloop does), the
# plain follower (plain_follower.c: a small GTK window that a 16 ms timer
# moves to the pointer) and then the staged program with its halo shown from
# the stand-in server's driver page follow the same pointer path
# (pointer_path.c). Both run as a user runs them: ordinary priority, the
# accessibility bus on. Per case and program it prints the main loop's
# paused time (pauses over 3 ms), its pauses over 16, 25 and 50 ms and the
# longest, the disc's lag behind the pointer on the screen (p50, p90) and,
# for the shell, the follow thread's period and the halo web process's
# processor time, with the machine's load average.
#   bash bench/halo_follow/run.sh            (BUILD_DIR defaults to build)
# SIZES lists screens as WIDTHxHEIGHT:GDK_SCALE (default
# "1920x1080:1,3840x2160:2"); CASES chooses among "none", "xcompmgr -n" and
# "xcompmgr -c" (default "xcompmgr -c"); SPAN is the seconds per figure
# (default 10), MOVES the pointer's steps a second (default 60);
# SCREEN_NUMBER picks the virtual display (default 75); WENDLE_EXE runs
# another build of the program; KEEP=1 keeps the run's folders.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
tools=$(mktemp -d)
trap 'rm -rf "$tools"' EXIT
cc -shared -fPIC -O2 -o "$tools/gap_meter.so" bench/mainloop/gap_meter.c $(pkg-config --cflags --libs gtk+-3.0)
cc -O2 -o "$tools/plain_follower" bench/halo_follow/plain_follower.c $(pkg-config --cflags --libs gtk+-3.0)
cc -O2 -o "$tools/pointer_path" bench/halo_follow/pointer_path.c $(pkg-config --cflags --libs x11 xtst) -lm
unshare -n bash -c 'ip link set lo up && exec dbus-run-session -- "$@"' bash \
  python3 bench/halo_follow/follow.py "$BUILD_DIR/standin-bundle/Tolvane.app" "$tools" "${SCREEN_NUMBER:-75}" </dev/null
