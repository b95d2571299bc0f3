#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every include points down the floors of the source tree.
bash scripts/check-layers.sh
bash scripts/install-deps.sh
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
# Tests never touch the real home folder: each sets its own HOME and data
# folders; this guards anything that forgets to.
export HOME="$(mktemp -d)"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" --timeout 300 "$@"
