#!/usr/bin/env bash
# Run by hand after a build: times the bridge's calendar routes over a folder
# of 1,000 events, 50 of them repeating, some for decades (goal: every
# request under 50 ms), then the small file that once stalled the bridge,
# then authorised requests while other clients hold bridge connections open
# (goal: each under 100 ms; figures in docs/performance.md).
# Usage: bash bench/calendar_bench.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
cmake --build "$BUILD_DIR" --target calendar_bench >/dev/null
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME="$home" XDG_DATA_HOME="$home/data" "$BUILD_DIR/bench/calendar_bench" tests/fixtures/calendar/calendar-timeout.ics 2>/dev/null
