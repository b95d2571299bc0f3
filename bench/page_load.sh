#!/usr/bin/env bash
# Page-load benchmark, run by hand: starts the program of each staged bundle
# N times on a virtual display in a private network namespace (so the web
# port is one the shell grants commands to) and prints the median time from
# the main window's navigation to its presentation by the page's ready
# signal: the bundle's own page (build/Tolvane.app) against the tests'
# stand-in page (build/standin-bundle/Tolvane.app).
#   bash bench/page_load.sh [runs]        (BUILD_DIR defaults to build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
runs=${1:-7}
if [ "${PAGE_LOAD_INSIDE:-}" != 1 ]; then
  for bundle in "$BUILD_DIR/Tolvane.app" "$BUILD_DIR/standin-bundle/Tolvane.app"; do
    bash tests/support/display_run.sh --private-net --session-bus --env PAGE_LOAD_INSIDE=1 -- \
      bash bench/page_load.sh "$runs" "$(realpath "$bundle")" 2>/dev/null | grep '^page-load'
  done
  exit 0
fi
bundle=$2
times=()
for _ in $(seq "$runs"); do
  home=$(mktemp -d)
  mkdir -p "$home/run" && chmod 700 "$home/run"
  HOME=$home KEELWORK_DATA_DIR=$home/data KEELWORK_WEB_PORT=8180 XDG_RUNTIME_DIR=$home/run \
    "$bundle/Contents/MacOS/keelwork-wendle" >"$home/err" 2>&1 &
  pid=$!
  log="$home/Library/Application Support/com.halvard.keelwork/logs/desktop-shell-events.ndjson"
  for _ in $(seq 300); do grep -q desktop-shell-window-presented "$log" 2>/dev/null && break; sleep 0.1; done
  times+=("$(python3 - "$log" <<'PY'
import json, sys
events = [json.loads(line) for line in open(sys.argv[1])]
navigated = next(int(e["generatedAt"]) for e in events
                 if e["event"] == "desktop-shell-boot-stage" and e.get("stage") == "window-navigated")
presented = next(e for e in events if e["event"] == "desktop-shell-window-presented")
print(int(presented["generatedAt"]) - navigated if presented.get("presentedVia") == "renderer-ready-event" else "fallback")
PY
)")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  rm -rf "$home"
done
python3 - "$bundle" "${times[@]}" <<'PY'
import statistics, sys
values = [int(v) for v in sys.argv[2:] if v.isdigit()]
fallbacks = len(sys.argv[2:]) - len(values)
print(f"page-load {sys.argv[1]}: median {statistics.median(values):.0f} ms, range {min(values)}-{max(values)} ms over "
      f"{len(values)} runs" + (f", {fallbacks} shown by the 5 s fallback" if fallbacks else ""))
PY
