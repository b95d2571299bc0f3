#!/usr/bin/env bash
# Builds and runs bench/window_call_bench.cpp on a virtual display.
#   window_call_bench.sh [calls]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build --target window_call_bench >/dev/null
xvfb-run -a -s "-screen 0 1024x768x24" env WEBKIT_DISABLE_COMPOSITING_MODE=1 build/bench/window_call_bench "${1:-2000}"
