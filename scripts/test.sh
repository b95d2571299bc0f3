#!/usr/bin/env bash
# Installs what the program and the tests need, builds everything, and runs
# every test. JOBS sets the parallel build jobs and tests (default: every
# core).
set -euo pipefail
cd "$(dirname "$0")/.."
# Every include points down the floors of the source tree.
bash scripts/check-layers.sh
# Every file is read through the one reader and written through the one writer.
bash scripts/check-file-reads.sh
bash scripts/install-deps.sh test
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
# Tests never touch the real home folder: each sets its own HOME and data
# folders; this guards anything that forgets to. Removed on the way out,
# whatever the tests' result.
test_home="$(mktemp -d)"
trap 'rm -rf "$test_home"' EXIT
export HOME="$test_home"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"${JOBS:-$(nproc)}" --timeout 300 "$@"
