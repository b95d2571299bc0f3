#!/usr/bin/env bash
# Run by hand after a build: the cost of an embedded front end of the real
# build's size (about 20 MB in 344 files). Measures the asset-table generator
# and the compile of its output (goal: together well under 2 minutes), and at
# run time a lookup with decompression and a page answer with its policy
# (goal: a page answer well under 1 ms; the largest script, 3.5 MB, within
# a few tens of ms, since every request decompresses anew).
# Usage: bash bench/context_assets_bench.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 330 scripts of incompressible-ish text: the worst case for Brotli.
mkdir -p "$work/front/assets"
cp resources/frontend/index.html "$work/front/"
for i in $(seq 1 330); do
  head -c 45000 /dev/urandom | base64 -w 100 | sed 's/^/const x = "/; s/$/";/' > "$work/front/assets/chunk-$i.js"
done
head -c 2600000 /dev/urandom | base64 -w 100 | sed 's/^/const x = "/; s/$/";/' > "$work/front/assets/index-main.js"
echo "front end: $(du -sh "$work/front" | cut -f1) in $(find "$work/front" -type f | wc -l) files"

t0=$(date +%s.%N)
"$BUILD_DIR/src/context/wendle-asset-gen" --out "$work/assets.cpp" --root "$work/front" --root resources/pages
t1=$(date +%s.%N)
g++ -std=c++23 -O2 -I src -c "$work/assets.cpp" -o "$work/assets.o"
t2=$(date +%s.%N)
awk -v a="$t0" -v b="$t1" -v c="$t2" -v s="$(du -h "$work/assets.cpp" | cut -f1)" \
  'BEGIN { printf "generator: %.1f s; compile: %.1f s; source %s\n", b - a, c - b, s }'

cat > "$work/bench.cpp" <<'CPP'
#include <chrono>
#include <cstdio>
#include "context/asset_protocol.h"
#include "context/context.h"
using namespace std::chrono;
int main() {
  const auto& table = wendle::embedded_asset_table();
  const std::string policy(wendle::ContextConstants::kDefaultContentSecurityPolicy);
  auto time = [](auto&& f, int n) {
    auto t0 = steady_clock::now();
    for (int i = 0; i < n; ++i) f();
    return duration<double, std::micro>(steady_clock::now() - t0).count() / n;
  };
  std::printf("lookup of a missing key: %.2f us\n", time([&] { (void)table.assets.find("/assets/none.js"); }, 100000));
  std::printf("pip.html answer with policy: %.1f us\n", time([&] { (void)wendle::serve_asset(table, policy, "/pip.html"); }, 2000));
  std::printf("largest script decoded: %.0f us\n", time([&] { (void)table.get("/assets/index-main.js"); }, 20));
}
CPP
g++ -std=c++23 -O2 -I src "$work/bench.cpp" src/context/asset_protocol.cpp src/context/asset_table.cpp \
  "$work/assets.o" -o "$work/bench" "$BUILD_DIR/src/core/libwendle_core.a" \
  $(pkg-config --libs libbrotlidec openssl fmt) -lpthread
"$work/bench"
