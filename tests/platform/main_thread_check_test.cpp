// The check a step that must run on the main thread makes at its top: silent
// there; reached from another thread, it stops the program and names the
// step. This file is built with the check on whatever the build type.
#include <gtest/gtest.h>

#include <thread>

#include "platform/main_thread_check.h"
#include "platform/sim/sim_application.h"

namespace {

void a_main_thread_step(const platform::Application& app) { WENDLE_ASSERT_MAIN_THREAD(app.on_main_thread()); }

TEST(MainThreadCheckDeathTest, AStepReachedFromAnotherThreadStopsTheProgramNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto app = platform::sim::SimApplication::create();
  a_main_thread_step(*app);
  EXPECT_DEATH(
      {
        std::thread other([&] { a_main_thread_step(*app); });
        other.join();
      },
      "a_main_thread_step ran off the main thread");
}

}  // namespace
