// The error a result carries: its kind survives being handed on in every
// form, and its text reads as the plain text it replaced.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "core/result.h"

namespace {

using core::ErrorKind;

core::Result<std::unique_ptr<int>> made(int n) {
  if (n < 0) return core::fail(ErrorKind::closed, "closed after {} bytes", -n);
  if (n == 0) return core::fail("plain text");
  return std::make_unique<int>(n);
}

// Hands a named result's error on, then reads the result again: an lvalue
// keeps its error.
core::Status through_lvalue(int n, std::string& left) {
  auto r = made(n);
  struct Keep {
    const core::Result<std::unique_ptr<int>>& r;
    std::string& left;
    ~Keep() { left = r ? "value" : r.error().text(); }
  } keep{r, left};
  WENDLE_TRY(r);
  return core::ok();
}

core::Result<int> through_temporary(int n) {
  WENDLE_TRY(made(n));
  return n * 2;
}

core::Status nested(int n) {
  WENDLE_TRY(through_temporary(n));
  return core::ok();
}

TEST(CoreResult, TryHandsTheKindAndTextOnAndGoesOnWhenTheResultHolds) {
  struct Case {
    int n;
    bool ok;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {3, true, ErrorKind::other, ""},
      {-7, false, ErrorKind::closed, "closed after 7 bytes"},
      {0, false, ErrorKind::other, "plain text"},
  };
  for (const auto& c : cases) {
    std::string left;
    const auto a = through_lvalue(c.n, left);
    const auto b = through_temporary(c.n);
    const auto d = nested(c.n);
    ASSERT_EQ(a.has_value(), c.ok) << c.n;
    ASSERT_EQ(b.has_value(), c.ok) << c.n;
    ASSERT_EQ(d.has_value(), c.ok) << c.n;
    if (c.ok) {
      EXPECT_EQ(*b, c.n * 2);
      EXPECT_EQ(left, "value");
      continue;
    }
    for (const core::Error* e : {&a.error(), &b.error(), &d.error()}) {
      EXPECT_EQ(e->kind(), c.kind) << c.n;
      EXPECT_EQ(e->text(), c.text) << c.n;
    }
    EXPECT_EQ(left, c.text) << "the named result lost its error";
  }
}

// Neither a text nor an error turns into the other unasked: a text that
// became an error without saying its kind, or an error read as a text where
// its kind was meant, does not compile.
static_assert(!std::is_convertible_v<std::string, core::Error>);
static_assert(!std::is_convertible_v<const char*, core::Error>);
static_assert(!std::is_convertible_v<core::Error, std::string>);
static_assert(!std::is_convertible_v<core::Error, std::string_view>);
static_assert(!std::is_convertible_v<core::Error, const std::string&>);

TEST(CoreResult, EveryFormOfForwardingKeepsTheKind) {
  const core::Result<int> failed = core::fail(ErrorKind::loop_ended, "event loop is not running");
  using Forward = std::function<core::Status(core::Result<int>)>;
  struct Case {
    const char* form;
    Forward forward;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"fail(error)", [](core::Result<int> r) -> core::Status {
         if (!r) return core::fail(r.error());
         return core::ok();
       },
       "event loop is not running"},
      {"fail(moved error)", [](core::Result<int> r) -> core::Status {
         if (!r) return core::fail(std::move(r).error());
         return core::ok();
       },
       "event loop is not running"},
      {"unexpected(error)", [](core::Result<int> r) -> core::Status {
         if (!r) return std::unexpected(r.error());
         return core::ok();
       },
       "event loop is not running"},
      {"error_of(lvalue)", [](core::Result<int> r) -> core::Status {
         if (!r) return core::error_of(r);
         return core::ok();
       },
       "event loop is not running"},
      {"error_of(temporary)", [](core::Result<int> r) -> core::Status {
         if (!r) return core::error_of(std::move(r));
         return core::ok();
       },
       "event loop is not running"},
      {"try",
       [](core::Result<int> r) -> core::Status {
         WENDLE_TRY(r);
         return core::ok();
       },
       "event loop is not running"},
      {"a text around it",
       [](core::Result<int> r) -> core::Status {
         if (!r) return core::fail("Failed to show window main: {}", r.error());
         return core::ok();
       },
       "Failed to show window main: event loop is not running"},
      {"a text around it, after other values",
       [](core::Result<int> r) -> core::Status {
         if (!r) return core::fail("{} ({}): {}", "show", 3, r.error());
         return core::ok();
       },
       "show (3): event loop is not running"},
  };
  for (const auto& c : cases) {
    const core::Status forwarded = c.forward(failed);
    ASSERT_FALSE(forwarded) << c.form;
    EXPECT_EQ(forwarded.error().kind(), ErrorKind::loop_ended) << c.form;
    EXPECT_TRUE(forwarded.error().is(ErrorKind::loop_ended)) << c.form;
    EXPECT_EQ(forwarded.error().text(), c.text) << c.form;
  }
  // Twice forwarded, through the nested forms, it is still the same error.
  auto twice = [&]() -> core::Status {
    auto once = [&]() -> core::Result<int> { return core::fail("outer: {}", failed.error()); };
    WENDLE_TRY(once());
    return core::ok();
  };
  EXPECT_EQ(twice().error(), core::Error(ErrorKind::loop_ended, "outer: event loop is not running"));
}

TEST(CoreResult, AKindSaidOrATextAloneDecidesOverTheForwardedOne) {
  const core::Error busy(ErrorKind::busy, "the main thread did not take the call up within 5000 ms");
  // A kind the caller names wins over the one in its text.
  const core::Status named = core::fail(ErrorKind::late, "late: {}", busy);
  EXPECT_EQ(named.error(), core::Error(ErrorKind::late, "late: the main thread did not take the call up within 5000 ms"));
  // The first error with a kind among the values gives it.
  const core::Error plain("plain");
  const core::Status first = core::fail("{} / {}", plain, busy);
  EXPECT_EQ(first.error().kind(), ErrorKind::busy);
  // A new error from the text alone, read out on purpose, is of no kind.
  EXPECT_EQ(core::Status(core::fail(busy.text())).error(), core::Error(busy.text()));
  EXPECT_EQ(core::Status(core::fail("{}", busy.text())).error().kind(), ErrorKind::other);
  // Equal errors are equal in kind and text.
  EXPECT_NE(core::Error(ErrorKind::busy, "x"), core::Error("x"));
  EXPECT_NE(core::Error(ErrorKind::busy, "x"), core::Error(ErrorKind::busy, "y"));
}

TEST(CoreResult, AnErrorReadsAsItsText) {
  const core::Error e = through_temporary(-2).error();
  EXPECT_EQ(e.text(), "closed after 2 bytes");
  EXPECT_EQ(fmt::format("[{}]", e), "[closed after 2 bytes]");
  EXPECT_EQ(fmt::format("[{:>22}]", e), "[  closed after 2 bytes]");
  std::ostringstream out;
  out << e;
  EXPECT_EQ(out.str(), "closed after 2 bytes");
  core::Error moved = e;
  const std::string taken = std::move(moved).text();
  EXPECT_EQ(taken, "closed after 2 bytes");
  const core::Status again = core::fail(e);
  EXPECT_EQ(again.error(), e);
  EXPECT_EQ(core::Error().kind(), ErrorKind::other);
  EXPECT_EQ(core::Error().text(), "");
}

}  // namespace
