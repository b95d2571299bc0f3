#!/usr/bin/env bash
# Overlay cost benchmark, run by hand: the staged program on a virtual
# display, its window "main" showing the stand-in server's driver page; the
# halo and the picture-in-picture window are shown, switched and hidden
# through the page's commands, and after each step the unique memory (USS,
# PSS) of the shell and its WebKit processes and the CPU time spent are
# printed as one table.
#   bash bench/overlay_memory.sh   (BUILD_DIR defaults to build; BUNDLE names
#   another staged Tolvane.app; OVERLAY_BENCH_COMPOSITOR=1 runs xcompmgr on
#   the display first)
# Runs in a private network namespace when the system allows one, so that
# the program's web port touches no port of the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
BUNDLE=${BUNDLE:-$BUILD_DIR/standin-bundle/Tolvane.app}
export NO_AT_BRIDGE=1
run=(dbus-run-session -- xvfb-run -a -s "-screen 0 1280x900x24 -nolisten tcp"
     python3 bench/overlay_memory.py "$BUNDLE")
if unshare -n true 2>/dev/null; then
  exec unshare -n bash -c 'ip link set lo up && exec "$@"' bash "${run[@]}" </dev/null
fi
exec "${run[@]}" </dev/null
