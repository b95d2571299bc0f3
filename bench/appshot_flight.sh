#!/usr/bin/env bash
# Appshot fly-in benchmark, run by hand: the staged program on a virtual
# display with a window manager and `xcompmgr -n` (so every capture flies
# in), window "main" showing the stand-in server's driver page, captures
# another program's window of text and a picture one after the other with
# the appshot key; prints the times from the key to the image, to its card's
# first frame read off the screen, to the take-off and to the hand-off, for
# the first capture after the start, the later ones and the first after the
# overlay's idle release, beside `maim -i` + `feh` showing the same window
# (before each shot); how many of five keys in 2 s reach the composer; and
# the memory of the process tree before, with the overlay kept and once
# released.
#   bash bench/appshot_flight.sh
#   SCREEN=3840x2160 GDK_SCALE=2 APPSHOT_BENCH_WINDOW=3000x1800 bash bench/appshot_flight.sh
# (BUILD_DIR defaults to build; BUNDLE names another staged Tolvane.app;
# APPSHOT_BENCH_WM the window manager, openbox, or none; APPSHOT_BENCH_SHOTS
# the captures in a row, 10; APPSHOT_BENCH_ANCHOR=0 leaves the anchor out;
# APPSHOT_BENCH_SNAP=<path> saves the screen as each card is first seen.
# The tree's distinct pages need root.
# MESA_SHADER_CACHE_DIR=<folder>, kept from one run to the next, keeps the
# software renderer's compiled shaders as a user's ~/.cache does: each run
# starts with an empty home, and its first capture compiles them.)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
BUNDLE=${BUNDLE:-$BUILD_DIR/standin-bundle/Tolvane.app}
# As a user runs it: the accessibility bus on, no raised priority.
exec bash tests/support/display_run.sh --screen "${SCREEN:-1920x1080}x24" --accessibility --private-net \
  -- python3 bench/appshot_flight.py "$BUNDLE" </dev/null
