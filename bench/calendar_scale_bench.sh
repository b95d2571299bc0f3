#!/usr/bin/env bash
# Run by hand after a build: the calendar routes over one calendar file of
# 10k, 100k and 1M generated events, beside SQLite with an index on the start
# time, in the same run (figures in docs/performance.md). The 1M file takes
# about 200 MiB in /tmp while it runs.
# Usage: bash bench/calendar_scale_bench.sh [build-dir] [event counts...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
shift || true
cmake --build "$BUILD_DIR" --target calendar_scale_bench >/dev/null
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME="$home" XDG_DATA_HOME="$home/data" TZ=UTC "$BUILD_DIR/bench/calendar_scale_bench" "$@" 2>/dev/null
