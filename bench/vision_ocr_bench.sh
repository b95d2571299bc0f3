#!/usr/bin/env bash
# Run by hand after a build: the text of one 1200x800 window picture (lines
# of text beside a picture) read by `vision-ocr --photo` asking the resident
# recogniser (`vision-ocr --serve`, warm), against the plain command line
# `tesseract <png> stdout -l eng` on one thread, in the same run, runs
# taken in turn; then a cold `vision-ocr --photo` (it loads the models
# itself), a Chinese window read with the system's language set to Chinese
# against `tesseract -l chi_sim`, and the recogniser's resident memory.
# Accuracy: the share of the rendered text's characters that each reading
# matches (difflib, white space folded).
# Goal: warm <= 1.0x the command line, with the same accuracy.
# Usage: bash bench/vision_ocr_bench.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
RUNS=${2:-7}
OCR=$(find "$BUILD_DIR" -path '*scripts/vision-ocr' -type f | head -1)
[ -x "$OCR" ] || { echo "no vision-ocr under $BUILD_DIR"; exit 1; }
command -v tesseract > /dev/null || { echo "the tesseract command line is not installed (apt tesseract-ocr)"; exit 1; }
work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
cores=$(nproc)
# vision-ocr runs as the shell runs it, without OMP_THREAD_LIMIT (it sets its
# own where it recognises); the command line gets one thread.
unset OMP_THREAD_LIMIT

lines_en=(
  "Quarterly report ready for review"
  "Press the Submit button to send it"
  "Three files were attached today"
  "The meeting moved to Thursday at ten"
  "Reply before the end of the week"
  "Budget figures for the third quarter"
  "Travel requests need a manager's approval"
  "The new office opens on the first of May"
  "Please bring your badge to the front desk"
  "Lunch is served in the main hall at noon"
  "The printer on the second floor is fixed"
  "Send the draft to the whole team tonight"
)
lines_zh=(
  "季度报告已准备好供审阅"
  "请按提交按钮发送"
  "今天附上了三个文件"
  "会议改到星期四十点"
  "请在本周结束前回复"
  "第三季度的预算数字"
)

# A window: a title bar, lines of text on the left, a picture on the right.
render() {
  local out=$1 font=$2 size=$3; shift 3
  local args=(-size 1200x800 xc:white -fill '#e8e8e8' -draw 'rectangle 0,0 1200,40'
    -fill '#3b6ea5' -draw 'rectangle 760,120 1140,520' -fill '#f2c14e' -draw 'circle 950,320 950,420'
    -fill '#8fbf6a' -draw 'polygon 780,500 900,360 1020,500' -font "$font" -pointsize "$size" -fill black)
  local y=100
  for line in "$@"; do
    args+=(-annotate "+40+$y" "$line")
    y=$((y + 56))
  done
  convert "${args[@]}" "$out"
}
render "$work/en.png" DejaVu-Sans 20 "${lines_en[@]}"
printf '%s\n' "${lines_en[@]}" > "$work/en.txt"
render "$work/zh.png" /usr/share/fonts/truetype/wqy/wqy-microhei.ttc 28 "${lines_zh[@]}"
printf '%s\n' "${lines_zh[@]}" > "$work/zh.txt"

accuracy() {  # truth file, reading file
  python3 - "$1" "$2" <<'EOF'
import difflib, json, sys
truth = open(sys.argv[1]).read()
got = open(sys.argv[2]).read()
try:
    got = json.loads(got)["fullText"]
except Exception:
    pass
fold = lambda t: " ".join(t.split())
a, b = fold(truth), fold(got)
m = difflib.SequenceMatcher(None, a, b, autojunk=False)
print(f"{100 * sum(x.size for x in m.get_matching_blocks()) / len(a):.1f} %")
EOF
}

ms() { echo $((($2 - $1) / 1000000)); }
# Runs the rest of the line once and adds its time, in ms, to the array named
# first; a variable set before the call is set for the command.
timed() {
  local -n times=$1
  shift
  local t0 t1
  t0=$(date +%s%N); "$@"; t1=$(date +%s%N)
  times+=("$(ms "$t0" "$t1")")
}
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }

start_server() {
  "$OCR" --serve > "$work/serve.out" & server=$!
  until [ -S "$XDG_RUNTIME_DIR/keelwork-wendle/vision-ocr.sock" ]; do
    kill -0 "$server" || { echo "the recogniser did not start"; exit 1; }
    sleep 0.02
  done
}

echo "machine: $cores cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
start_server
# One answer first, as a shot that needed it has already had: warm.
LANG=en_US.UTF-8 "$OCR" --photo "$work/en.png" > /dev/null
cli=() warm=()
for _ in $(seq "$RUNS"); do
  OMP_THREAD_LIMIT=1 timed cli tesseract "$work/en.png" stdout -l eng > "$work/cli.txt" 2> /dev/null
  LANG=en_US.UTF-8 timed warm "$OCR" --photo "$work/en.png" > "$work/warm.json"
done
c=$(median "${cli[@]}") w=$(median "${warm[@]}")
echo "English 1200x800: tesseract -l eng (one thread) $c ms (${cli[*]}), accuracy $(accuracy "$work/en.txt" "$work/cli.txt")"
echo "English 1200x800: vision-ocr warm               $w ms (${warm[*]}), accuracy $(accuracy "$work/en.txt" "$work/warm.json")"
echo "warm / command line: $(python3 -c "print(f'{$w / $c:.2f}x')")"
both=()
for _ in $(seq "$RUNS"); do
  OMP_THREAD_LIMIT=1 timed both tesseract "$work/en.png" stdout -l eng+chi_sim > /dev/null 2>&1
done
echo "English 1200x800: tesseract -l eng+chi_sim (both at once, as the recogniser read every screen before) $(median "${both[@]}") ms"
echo "recogniser resident memory after English: $(ps -o rss= -p "$server" | awk '{printf "%.1f MiB", $1/1024}')"

zcli=() zwarm=()
for _ in $(seq "$RUNS"); do
  OMP_THREAD_LIMIT=1 timed zcli tesseract "$work/zh.png" stdout -l chi_sim > "$work/zcli.txt" 2> /dev/null
  LANG=zh_CN.UTF-8 timed zwarm "$OCR" --photo "$work/zh.png" > "$work/zwarm.json"
done
echo "Chinese 1200x800, system language Chinese: tesseract -l chi_sim $(median "${zcli[@]}") ms, accuracy $(accuracy "$work/zh.txt" "$work/zcli.txt")"
echo "Chinese 1200x800, system language Chinese: vision-ocr warm      $(median "${zwarm[@]}") ms (first run loads chi_sim; ${zwarm[*]}), accuracy $(accuracy "$work/zh.txt" "$work/zwarm.json")"
LANG=en_US.UTF-8 "$OCR" --photo "$work/zh.png" > "$work/zen.json"
echo "Chinese window, system language English (English first, reads little, then Chinese): accuracy $(accuracy "$work/zh.txt" "$work/zen.json")"
echo "recogniser resident memory with both languages: $(ps -o rss= -p "$server" | awk '{printf "%.1f MiB", $1/1024}')"
kill "$server"; wait "$server" 2>/dev/null || true
server=

cold=()
for _ in $(seq "$RUNS"); do
  LANG=en_US.UTF-8 timed cold "$OCR" --photo "$work/en.png" > "$work/cold.json"
done
echo "English 1200x800: vision-ocr cold (loads the models itself) $(median "${cold[@]}") ms (${cold[*]})"
cmp -s "$work/cold.json" "$work/warm.json" && echo "same answer cold and warm" || echo "ANSWERS DIFFER cold/warm"
