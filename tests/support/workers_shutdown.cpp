// Linked into every test program: once the tests have run, the process's
// worker owner is shut down, so that no worker a test began (a timer thread,
// a serial worker, a notification call) still runs, or ends unjoined, while
// the program exits. The shell itself does the same before it leaves main.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "core/workers.h"

namespace {

class WorkersShutdown final : public ::testing::Environment {
 public:
  void TearDown() override {
    const auto report = core::workers().shutdown(std::chrono::seconds(30));
    for (const auto& name : report.left) std::cerr << "worker still running after the tests: " << name << '\n';
  }
};

[[maybe_unused]] ::testing::Environment* const g_workers_shutdown =
    ::testing::AddGlobalTestEnvironment(new WorkersShutdown);

}  // namespace
