#!/usr/bin/env bash
# Runs every libFuzzer target (tests/fuzz) over its checked-in seeds and then
# for a while longer; fails when a target finds a crash, a sanitizer report,
# a leak or an input slower than the time-out.
#
#   bash scripts/fuzz.sh                        each target: seeds + 30 s
#   bash scripts/fuzz.sh 3600                   each target: seeds + an hour
#   bash scripts/fuzz.sh 600 record_reader      one target
#   bash scripts/fuzz.sh --list                 the targets and what each reads
#
# Targets run side by side, one per core (FUZZ_JOBS to change). New inputs
# go to build-asan/fuzz-corpus/<target>/ (kept between runs, never into the
# seeds); findings to build-asan/fuzz-findings/<target>/, each replayed with
#   build-asan/fuzz/fuzz_<target> <finding file>
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# llvm-symbolizer turns the reports' addresses into file and line.
export PATH=/usr/lib/llvm-19/bin:$PATH

# Every folder of seeds is a target; its source's opening sentence says what
# it reads.
if [ "${1:-}" = --list ]; then
  for seeds in tests/fuzz/seeds/*/; do
    name=$(basename "$seeds")
    what=$(sed -n '/^\/\//!q; s|^// *||p' "tests/fuzz/${name}_fuzz.cpp" | tr '\n' ' ' |
      sed -E 's/\. .*/./')
    printf '%-22s %s\n' "$name" "$what"
  done
  exit 0
fi

seconds=${1:-30}
shift || true
dir=$root/build-asan

bash scripts/sanitize.sh --build-only asan
cmake --build "$dir" -j"$(nproc)" --target wendle_fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for seeds in tests/fuzz/seeds/*/; do targets+=("$(basename "$seeds")"); done
fi

export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$root/scripts/sanitize/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
HOME=$(mktemp -d)
export HOME
export TMPDIR=$HOME

run_target() {
  local name=$1
  local corpus=$dir/fuzz-corpus/$name findings=$dir/fuzz-findings/$name log=$dir/fuzz-logs/$name.log
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  # No single input may take 10 s.
  if "$dir/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$root/tests/fuzz/seeds/$name" >"$log" 2>&1; then
    echo "fuzz $name: ok ($(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}') runs)"
  else
    echo "fuzz $name: FINDING (log $log)"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*check failed|ALARM|.*runtime error)' "$log" | head -5 || true
    ls "$findings"
    return 1
  fi
}

jobs=${FUZZ_JOBS:-$(nproc)}
failed=0
running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_target "$name" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
rm -rf "$HOME"
exit $failed
