// What a window call from a worker thread costs now that it waits for the
// main thread's answer: the setters (set_position) beside a query
// (is_visible, which always waited) and the same setter on the main thread.
// Run under a display: bash bench/window_call_bench.sh [calls]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "main/backend_select.h"

using namespace platform;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double median_us = 0, p99_us = 0;
};

template <class F>
Figures measure(int calls, F&& call) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    call(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

void print(const char* what, const Figures& f) { std::printf("| %s | %.1f | %.1f |\n", what, f.median_us, f.p99_us); }

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(100, std::atoi(argv[1])) : 2000;
  auto app = create_application(Backend::linux_gtk);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  WindowDescription d;
  d.label = "bench";
  d.size = {200, 100};
  d.visible = true;
  auto window = (*app)->create_window(d);
  if (!window) return 1;
  std::thread worker;
  Figures on_main;
  std::printf("| call (%d calls) | median µs | 99th percentile µs |\n|---|---|---|\n", calls);
  const int code = (*app)->run([&](RunEvent& event) {
    if (!std::holds_alternative<ReadyEvent>(event)) return;
    on_main = measure(calls, [&](int i) { (void)(*window)->set_position({double(i % 50), 10}); });
    worker = std::thread([&] {
      print("set_position, main thread", on_main);
      print("set_position, worker", measure(calls, [&](int i) { (void)(*window)->set_position({double(i % 50), 20}); }));
      // What a setter from a worker cost before it waited: a queued task.
      print("post_to_main, worker", measure(calls, [&](int) { (void)(*app)->post_to_main([] {}); }));
      print("is_visible, worker", measure(calls, [&](int) { (void)(*window)->is_visible(); }));
      print("emit, worker", measure(calls, [&](int) { (void)(*window)->emit("bench", core::JsonValue(nullptr)); }));
      (void)(*app)->request_exit(0);
    });
  });
  worker.join();
  return code;
}
