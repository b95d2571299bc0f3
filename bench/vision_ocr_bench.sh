#!/usr/bin/env bash
# Run by hand after a build: the time of one `vision-ocr --photo` on a
# 900x600 window of five lines, loading the models in the run (cold) and
# asking the resident recogniser (`vision-ocr --serve`, warm); and the
# recogniser's resident memory; and the first capture of a session, whose
# recogniser is started only as the hotkey's first key goes down. Goal: text within about image-ready (~0.15 s)
# + recognition, <= 0.6 s from the key press, so a warm run <= ~0.45 s.
# Usage: bash bench/vision_ocr_bench.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
RUNS=${2:-5}
OCR="$BUILD_DIR/resources/scripts/vision-ocr"
[ -x "$OCR" ] || OCR=$(find "$BUILD_DIR" -path '*scripts/vision-ocr' -type f | head -1)
work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
png="$work/window.png"
convert -size 900x600 xc:white -font DejaVu-Sans -fill black -pointsize 28 \
  -annotate +30+80 "Quarterly report ready for review" \
  -annotate +30+180 "Press the Submit button to send it" \
  -annotate +30+280 "Three files were attached today" \
  -annotate +30+380 "The meeting moved to Thursday" \
  -annotate +30+480 "Reply before the end of the week" "$png"

runs() {
  local label=$1 times=() t0 t1
  for _ in $(seq "$RUNS"); do
    t0=$(date +%s%N)
    "$OCR" --photo "$png" > "$work/$label.json"
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000000)))
  done
  printf '%s: %s ms (runs: %s)\n' "$label" "$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((RUNS + 1) / 2))p")" "${times[*]}"
}

# The first capture of a session: the recogniser is started as the hotkey's
# first key goes down, and the text is asked for once the image is ready
# (~0.15 s later), while the recogniser still loads its models.
first_runs() {
  local times=() t0 t1
  for _ in $(seq "$RUNS"); do
    "$OCR" --serve & server=$!
    sleep 0.15
    t0=$(date +%s%N)
    "$OCR" --photo "$png" > "$work/first.json"
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000000)))
    kill "$server"; wait "$server" 2>/dev/null || true
    server=
  done
  printf 'first (recogniser started 0.15 s before): %s ms (runs: %s)\n' \
    "$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((RUNS + 1) / 2))p")" "${times[*]}"
}

runs cold
first_runs
"$OCR" --serve & server=$!
until [ -S "$XDG_RUNTIME_DIR/keelwork-wendle/vision-ocr.sock" ]; do
  kill -0 "$server" || { echo "the recogniser did not start"; exit 1; }
  sleep 0.05
done
runs warm
cmp -s "$work/cold.json" "$work/warm.json" && cmp -s "$work/cold.json" "$work/first.json" \
  && echo "same answer cold, first and warm" || echo "ANSWERS DIFFER"
# The served process is the one after the OMP re-exec (same pid).
echo "recogniser resident memory: $(ps -o rss= -p "$server" | awk '{printf "%.1f MiB", $1/1024}')"
