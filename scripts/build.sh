#!/usr/bin/env bash
# Configures and builds everything into build/ (the staged bundle is build/Tolvane.app).
# In CI (CI=true) warnings are errors; elsewhere WERROR=1 asks for the same.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
werror=OFF
if [ "${CI:-}" = "true" ] || [ "${WERROR:-0}" = "1" ]; then werror=ON; fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
  -DWENDLE_WARNINGS_AS_ERRORS=$werror >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
