#!/usr/bin/env bash
# Appshot text benchmark, run by hand: the staged program on a virtual display
# with openbox and the accessibility bus on (as a user runs it), the stand-in
# server's driver page in window "main" noting the appshots events; a GTK
# program's two windows as the target, shot with both Super keys (xdotool)
# while it answers, then stopped with SIGSTOP; two presses at once; and a
# SIGTERM while a shot reads the stopped window's text. Prints key -> text
# times, the text's source, and how the quit went.
# Goal: the stopped window's text within 1.5 s of the key; no press refused;
# the quit by the normal path, within the exit watchdog's 8 s.
#   bash bench/appshot_text_hung.sh      (BUILD_DIR, BUNDLE, APPSHOT_BENCH_SHOTS;
#   APPSHOT_BENCH_QUIT=menu quits through the menu instead)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
BUNDLE=${BUNDLE:-$BUILD_DIR/standin-bundle/Tolvane.app}
export APPSHOT_TARGET=${APPSHOT_TARGET:-$BUILD_DIR/tests/appshots/ax_text_probe}
exec bash tests/support/display_run.sh --screen "${SCREEN:-2800x1000}x24" --accessibility --private-net \
  -- python3 bench/appshot_text_hung.py "$BUNDLE" </dev/null
