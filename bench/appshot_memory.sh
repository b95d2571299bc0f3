#!/usr/bin/env bash
# Appshot memory benchmark, run by hand: the staged program on a virtual
# display with openbox and `xcompmgr -n` (so every capture flies in), window
# "main" showing the stand-in server's driver page, captures another
# program's window one after the other; prints the shell process's own memory
# (Private_Clean + Private_Dirty) before the first capture, after each and
# some time after the last, the text recogniser's beside its idle size, and
# the times from a capture's start to its image, its handoff and its text.
#   bash bench/appshot_memory.sh
#   SCREEN=3840x2160 APPSHOT_BENCH_WINDOW=3000x1800 APPSHOT_BENCH_SHOTS=3 bash bench/appshot_memory.sh
# (BUILD_DIR defaults to build; BUNDLE names another staged Tolvane.app;
# APPSHOT_BENCH_SETTLE the seconds waited after the last capture, 30;
# APPSHOT_BENCH_DUMP a folder for the shell's smaps and standard error at each
# step, with APPSHOT_BENCH_GDB=1 its allocator's account too.)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
BUNDLE=${BUNDLE:-$BUILD_DIR/standin-bundle/Tolvane.app}
export NO_AT_BRIDGE=1
exec bash tests/support/display_run.sh --screen "${SCREEN:-1600x1000}x24" --session-bus --private-net \
  -- python3 bench/appshot_memory.py "$BUNDLE" </dev/null
