#!/usr/bin/env bash
# Run by hand after a build: measures how late the command runner notices a
# program's end (goal: within one 50 ms poll) and how fast it drains a large
# output (goal: 64 MiB well inside a 10 s limit), and the event-log append
# rate. Usage: bash bench/core_runner_bench.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/bench.cpp" <<'CPP'
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>
#include "core/runner.h"
#include "shell_records/shell_event_log.h"
using namespace std::chrono;
int main() {
  double worst = 0, total = 0;
  const int runs = 40;
  for (int i = 0; i < runs; ++i) {
    auto t0 = steady_clock::now();
    auto r = core::run_command_with_timeout("true", {}, 5);
    double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
    if (!r) { std::printf("true failed: %s\n", r.error().c_str()); return 1; }
    worst = std::max(worst, ms);
    total += ms;
  }
  std::printf("runner end-notice: mean %.1f ms, worst %.1f ms (goal <= 50 ms + start)\n", total / runs, worst);

  auto t0 = steady_clock::now();
  auto big = core::run_command_with_timeout("head", {"-c", std::to_string(64 << 20), "/dev/zero"}, 10);
  double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
  std::printf("runner 64 MiB drain: %s in %.0f ms\n", big ? "ok" : big.error().c_str(), ms);

  wendle::ShellIdentity app{"com.halvard.keelwork.bench", "0", "Tolvane"};
  std::freopen("/dev/null", "w", stderr);
  t0 = steady_clock::now();
  for (int i = 0; i < 5000; ++i) wendle::write_shell_event(app, "info", "desktop-shell-bench", "bench record");
  ms = duration<double, std::milli>(steady_clock::now() - t0).count();
  std::printf("event log: %.0f records/s\n", 5000 / (ms / 1000));
}
CPP
g++ -std=c++23 -O2 -I src "$work/bench.cpp" -o "$work/bench" \
  "$BUILD_DIR/src/shell_records/libwendle_shell_log.a" "$BUILD_DIR/src/core/libwendle_core.a" \
  $(pkg-config --libs libcurl openssl fmt) -lpthread
HOME="$work" "$work/bench"
