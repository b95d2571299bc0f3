#!/usr/bin/env bash
# Run by hand after a build: the bridge's connections beside a flood of
# another user (as root) and of this user, then 1,000,000 whole authorised
# requests at 1, 16 and 64 clients beside a trivial Node server (figures in
# docs/performance.md). BENCH_REQUESTS, BENCH_SECONDS, BENCH_ROUNDS,
# BENCH_FLOOD_THREADS and BENCH_NODE_PORT bound it further.
# Usage: bash bench/bridge_flood_bench.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
cmake --build "$BUILD_DIR" --target bridge_flood_bench >/dev/null
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME="$home" XDG_DATA_HOME="$home/data" "$BUILD_DIR/bench/bridge_flood_bench" 2>/dev/null
