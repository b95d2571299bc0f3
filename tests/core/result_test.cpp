// The error a result carries: its kind survives being handed on, and its
// text reads as the plain text it replaced.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/result.h"

namespace {

using core::ErrorKind;

core::Result<std::unique_ptr<int>> made(int n) {
  if (n < 0) return core::fail(ErrorKind::closed, "closed after {} bytes", -n);
  if (n == 0) return std::unexpected(std::string("plain text"));
  return std::make_unique<int>(n);
}

// Hands a named result's error on, then reads the result again: an lvalue
// keeps its error.
core::Status through_lvalue(int n, std::string& left) {
  auto r = made(n);
  struct Keep {
    const core::Result<std::unique_ptr<int>>& r;
    std::string& left;
    ~Keep() { left = r ? "value" : r.error().message(); }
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
      EXPECT_EQ(e->kind, c.kind) << c.n;
      EXPECT_EQ(*e, c.text) << c.n;
    }
    EXPECT_EQ(left, c.text) << "the named result lost its error";
  }
}

TEST(CoreResult, AnErrorReadsAsItsText) {
  const core::Error e = through_temporary(-2).error();
  EXPECT_EQ(e, "closed after 2 bytes");
  EXPECT_EQ(fmt::format("[{}]", e), "[closed after 2 bytes]");
  EXPECT_EQ("x: " + e, "x: closed after 2 bytes");
  std::vector<std::string> texts;
  texts.push_back(e);
  EXPECT_EQ(texts.front(), "closed after 2 bytes");
  std::ostringstream out;
  out << e;
  EXPECT_EQ(out.str(), "closed after 2 bytes");
  // A new error from the text alone is of no kind.
  const core::Status again = core::fail(e);
  EXPECT_EQ(again.error().kind, ErrorKind::other);
  EXPECT_EQ(again.error(), e);
}

}  // namespace
