/*
 * Looks functions up through core::LazyLibrary from several threads at once, then through a
 * library and a function that do not exist, where the result is null and error() holds the reason.
 */
#include "core/lazy_library.h"

#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(LazyLibrary, OpensOnFirstUseAndFindsItsFunctionsFromAnyThread) {
  core::LazyLibrary library("libm.so.6");
  std::vector<std::thread> callers;
  std::vector<double (*)(double)> found(4, nullptr);
  for (std::size_t i = 0; i < found.size(); ++i) {
    // Each thread writes only its own slot and the vector keeps its size while they run, so no
    // lock is needed. The index is captured by value because the loop goes on changing it.
    callers.emplace_back([&, i] { found[i] = library.function<double(double)>("cos"); });
  }
  for (auto& t : callers) t.join();
  for (auto* cos : found) {
    ASSERT_NE(cos, nullptr);
    EXPECT_EQ(cos(0.0), 1.0);
  }
  EXPECT_EQ(library.error(), std::nullopt);
}

TEST(LazyLibrary, AMissingLibraryOrFunctionIsNullWithTheReason) {
  core::LazyLibrary missing("libwendle-no-such-library.so.9");
  EXPECT_EQ(missing.function<void()>("anything"), nullptr);
  ASSERT_TRUE(missing.error());
  EXPECT_TRUE(missing.error()->starts_with("cannot load libwendle-no-such-library.so.9: ")) << *missing.error();

  core::LazyLibrary math("libm.so.6");
  EXPECT_EQ(math.function<void()>("wendle_no_such_function"), nullptr);
  EXPECT_EQ(math.error(), "libm.so.6 has no wendle_no_such_function");
  EXPECT_NE(math.function<double(double)>("sin"), nullptr) << "the library stays usable";
}

}  // namespace
