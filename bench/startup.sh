#!/usr/bin/env bash
# Start-up benchmark, run by hand: starts the staged program N times on a
# virtual display with the stand-in web server and prints the medians of
# exec -> web server spawned -> health-ready -> window-navigated -> page
# loaded -> presented, the peak memory of the shell and of its process tree,
# and the stand-in server's own exec -> /api/health time when started alone.
# Each shell takes a free port of its own (of 8181-8189 first) and its own
# home and runtime folders, so it runs beside a shell already running.
#   bash bench/startup.sh [runs]        (BUILD_DIR defaults to build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
# A desktop session has a session bus; without one GLib starts its own.
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x900x24 -nolisten tcp" \
  python3 bench/startup.py "$BUILD_DIR/standin-bundle/Tolvane.app" "${1:-10}" </dev/null
