#!/usr/bin/env bash
# Configures and builds into build/ (the staged bundle is build/Tolvane.app).
#   build.sh        everything, the test suite included (scripts/test.sh)
#   build.sh run    only what running needs: the program, echotap, vision-ocr,
#                   ax-window-text and the staged bundle (scripts/run.sh); a tree configured
#                   here for the first time leaves the test suite out
# In CI (CI=true) warnings are errors; elsewhere WERROR=1 asks for the same.
# JOBS sets the number of parallel build jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
mode=${1:-all}
werror=OFF
if [ "${CI:-}" = "true" ] || [ "${WERROR:-0}" = "1" ]; then werror=ON; fi
options=()
targets=()
case $mode in
  all) options=(-DWENDLE_TESTS=ON) ;;
  run)
    # A tree the tests already use keeps its suite (and is not reconfigured);
    # only the running program's targets are built either way.
    if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then options=(-DWENDLE_TESTS=OFF); fi
    targets=(--target keelwork-wendle echotap vision-ocr ax-window-text wendle_stage_webserver wendle_bundle_icons)
    ;;
  *) echo "usage: build.sh [run]" >&2; exit 2 ;;
esac
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
  -DWENDLE_WARNINGS_AS_ERRORS=$werror "${options[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}" "${targets[@]}"
