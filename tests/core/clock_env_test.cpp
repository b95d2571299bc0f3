/*
 * Checks the fake clock, the text form of epoch milliseconds and the environment helpers. The Env
 * tests change the variables of the running process, so they keep to names starting with WENDLE_T_
 * and undo their changes, through a ScopedEnv or by hand. The EnvBlock test edits a block of its
 * own and leaves the process alone.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/env.h"

namespace {

using namespace std::chrono_literals;

TEST(FakeClock, SleepsAdvanceTimeAtOnceFromManyThreads) {
  core::FakeClock clock(1'000);
  const auto start = clock.now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Four threads times 100 sleeps of 50 ms make 20 s. If two sleeps could overwrite each
      // other's addition, the total would fall short.
      for (int i = 0; i < 100; ++i) clock.sleep_for(50ms);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(clock.now() - start, 20s);
  // The clock began at 1,000 ms, so 20,000 ms of sleep bring it to 21,000.
  EXPECT_EQ(clock.epoch_ms(), 21'000);
  EXPECT_EQ(clock.sleep_count(), 400u);
  // A plain advance moves the time but does not count as sleep: elapsed reaches 21 s while slept
  // stays at 20 s.
  clock.advance(1s);
  EXPECT_EQ(clock.elapsed(), 21s);
  EXPECT_EQ(clock.slept(), 20s);
}

TEST(EpochMsText, DecimalAndZeroBeforeTheEpoch) {
  struct Case {
    std::int64_t ms;
    const char* text;
  };
  for (const Case c : {Case{1'750'000'000'123, "1750000000123"}, Case{0, "0"}, Case{-5, "0"}}) {
    core::FakeClock clock;
    clock.set_epoch_ms(c.ms);
    EXPECT_EQ(core::epoch_ms_text(clock), c.text);
  }
  // Without a clock argument the real time is used; a value in seconds would be about a thousand
  // times too small to pass.
  EXPECT_GT(std::stoll(core::epoch_ms_text()), 1'600'000'000'000LL);
}

TEST(Env, DefaultsLeavePresentValuesAloneEvenWhenEmpty) {
  core::ScopedEnv env;
  env.set("WENDLE_T_EMPTY", "").unset("WENDLE_T_ABSENT");
  // A variable that is set but empty counts as present, so the default is refused; only
  // env_get_nonempty treats it like an absent one.
  EXPECT_FALSE(core::env_set_default("WENDLE_T_EMPTY", "x"));
  EXPECT_EQ(core::env_get("WENDLE_T_EMPTY"), "");
  EXPECT_EQ(core::env_get_nonempty("WENDLE_T_EMPTY"), std::nullopt);
  EXPECT_TRUE(core::env_set_default("WENDLE_T_ABSENT", "y"));
  EXPECT_EQ(core::env_get("WENDLE_T_ABSENT"), "y");
}

// A variable the shell sets for itself and its toolkit's helpers never
// reaches the programs it starts; one the user had set still does, and one
// set on purpose later is passed on.
TEST(Env, OwnDefaultsStayOutOfChildrenButTheUsersValueGoesOn) {
  core::ScopedEnv env;
  env.unset("WENDLE_T_OWN").set("WENDLE_T_USERS", "mine").unset("WENDLE_T_LATER");
  EXPECT_TRUE(core::env_set_own_default("WENDLE_T_OWN", "1"));
  EXPECT_FALSE(core::env_set_own_default("WENDLE_T_USERS", "1"));
  EXPECT_TRUE(core::env_set_own_default("WENDLE_T_LATER", "1"));
  // The plain set turns an own default into a value set on purpose, which is why children receive
  // "2" below.
  core::env_set("WENDLE_T_LATER", "2");
  EXPECT_EQ(core::env_get("WENDLE_T_OWN"), "1");
  EXPECT_EQ(core::env_get("WENDLE_T_USERS"), "mine");
  const auto children = core::EnvBlock::inherit();
  EXPECT_FALSE(children.contains("WENDLE_T_OWN"));
  EXPECT_EQ(children.get("WENDLE_T_USERS"), "mine");
  EXPECT_EQ(children.get("WENDLE_T_LATER"), "2");
}

TEST(Env, ScopedEnvRestoresEarlierState) {
  core::env_set("WENDLE_T_KEEP", "before");
  core::env_unset("WENDLE_T_GONE");
  {
    core::ScopedEnv env;
    // WENDLE_T_KEEP is set twice in one scope; the end must bring back "before", not the "during"
    // that the second set replaced.
    env.set("WENDLE_T_KEEP", "during").set("WENDLE_T_GONE", "during").set("WENDLE_T_KEEP", "again");
  }
  EXPECT_EQ(core::env_get("WENDLE_T_KEEP"), "before");
  EXPECT_EQ(core::env_get("WENDLE_T_GONE"), std::nullopt);
  core::env_unset("WENDLE_T_KEEP");
}

TEST(EnvBlock, EntriesAreSortedAndEdited) {
  core::EnvBlock block;
  // Names go in as B, A, C and must come out sorted. The value "1=one" keeps its equals sign, and
  // the second B replaces the first.
  block.set("B", "2").set("A", "1=one").set("C", "3").unset("C").set("B", "two");
  EXPECT_EQ(block.entries(), (std::vector<std::string>{"A=1=one", "B=two"}));
  EXPECT_FALSE(block.contains("C"));
}

}  // namespace
