#!/usr/bin/env bash
# Many display runs at once, inside private network namespaces and outside:
# each must keep reaching its own server (told apart by its screen width)
# while its clients come and go, which is when a server sharing files with
# another one of the same display number ends.
set -uo pipefail
runner=${1:?usage: display_run_test.sh <display_run.sh>}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

pids=()
for i in $(seq 1 8); do
  width=$((800 + i))
  net=()
  ((i % 2)) && net=(--private-net)
  bash "$runner" "${net[@]}" --screen "${width}x600x24" -- bash -c '
    for try in $(seq 1 20); do
      seen=$(xdpyinfo 2>&1 | sed -n "s/^ *dimensions: *\([0-9]*\)x.*/\1/p")
      if [ "$seen" != "$1" ]; then
        echo "connection $try on $DISPLAY${WENDLE_PRIVATE_NET:+ (private network)} reached ${seen:-no server}"
        exit 1
      fi
    done' check "$width" >"$out/$i" 2>&1 &
  pids+=($!)
done
failures=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "run $((i + 1)): $(cat "$out/$((i + 1))")"
    failures=$((failures + 1))
  fi
done
if ((failures > 0)); then
  echo "$failures of 8 runs lost their display"
  exit 1
fi
echo "8 runs at once each kept their own display"
