// A transparent page's frames are drawn only where the page said it painted
// lately, and whole when it said nothing lately.
#include <gtest/gtest.h>

#include <vector>

#include "platform/linux/overlay_drawing.h"

namespace {

using platform::linux_gtk::PageDamage;

struct Box {
  int x, y, width, height;
  friend bool operator==(const Box&, const Box&) = default;
};

std::vector<Box> boxes(cairo_region_t* region) {
  std::vector<Box> out;
  for (int i = 0; i < cairo_region_num_rectangles(region); ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, i, &r);
    out.push_back({r.x, r.y, r.width, r.height});
  }
  return out;
}

// The view's whole area, invalidated by WebKit at each of its frames, as
// `damage` leaves it at `now`.
std::vector<Box> drawn(const PageDamage& damage, std::int64_t now, int mirror_height = 0) {
  const cairo_rectangle_int_t whole{0, 0, 1000, 800};
  cairo_region_t* region = cairo_region_create_rectangle(&whole);
  damage.clip(region, now, mirror_height);
  auto out = boxes(region);
  cairo_region_destroy(region);
  return out;
}

constexpr std::int64_t ms = 1000;

TEST(PageDamage, FramesAreDrawnWhereThePageLatelyPaintedAndWholeOtherwise) {
  const std::vector<Box> whole{{0, 0, 1000, 800}};
  struct Case {
    const char* what;
    std::vector<std::pair<std::vector<double>, std::int64_t>> reports;  // rectangles, at
    std::int64_t now;
    std::vector<Box> expected;
  };
  const std::vector<Case> cases = {
      {"nothing said yet: a first paint", {}, 0, whole},
      // Whole pixels around it, and one more on every side.
      {"one report", {{{100.5, 200, 50, 50}, 0}}, 10 * ms, {{99, 199, 53, 52}}},
      {"two rectangles in one report",
       {{{100, 200, 56, 56, 300, 200, 56, 56}, 0}},
       0,
       {{99, 199, 58, 58}, {299, 199, 58, 58}}},
      {"the reports of the last 250 ms",
       {{{0, 0, 10, 10}, 0}, {{100, 0, 10, 10}, 200 * ms}, {{200, 0, 10, 10}, 300 * ms}},
       320 * ms,
       {{99, 0, 12, 11}, {199, 0, 12, 11}}},
      {"a still spell: a new page or a resize is drawn whole", {{{100, 0, 10, 10}, 0}}, 300 * ms, whole},
      {"a report without a rectangle: nothing of that frame", {{{}, 0}}, 0, {}},
      {"rectangles far outside are dropped", {{{1e9, 0, 10, 10, 5, 5, 1, 1}, 0}}, 0, {{4, 4, 3, 3}}},
  };
  for (const auto& c : cases) {
    PageDamage damage;
    for (const auto& [rects, at] : c.reports) damage.reported(rects, at);
    EXPECT_EQ(drawn(damage, c.now), c.expected) << c.what;
  }
}

TEST(PageDamage, KeepsOnlyItsLastReportsHowEverManyCame) {
  PageDamage damage;
  for (int i = 0; i < 100; ++i) damage.reported({double(i * 10), 0, 3, 3}, i * ms);
  const auto kept = drawn(damage, 100 * ms);
  ASSERT_EQ(kept.size(), PageDamage::kReportsKept);
  EXPECT_EQ(kept.front(), (Box{(100 - int(PageDamage::kReportsKept)) * 10 - 1, 0, 5, 4}));
  EXPECT_EQ(kept.back(), (Box{99 * 10 - 1, 0, 5, 4}));
}

// WebKit's GL path draws a part of the view only where its vertical mirror
// image is drawn too.
TEST(PageDamage, DrawsTheMirrorImageToo) {
  PageDamage damage;
  damage.reported({100, 100, 10, 10}, 0);
  EXPECT_EQ(drawn(damage, 0, 800), (std::vector<Box>{{99, 99, 12, 12}, {99, 689, 12, 12}}));
  PageDamage none;
  EXPECT_EQ(drawn(none, 0, 800), (std::vector<Box>{{0, 0, 1000, 800}})) << "a whole view is its own mirror image";
}

// A view shown again is drawn clear until the frame after its page's next
// report: its old picture may hold the disc where the pointer was when it
// was hidden, and a report comes before its frame.
TEST(PageDamage, AViewShownAgainIsHeldUntilItsPageDrawsAnew) {
  PageDamage silent;
  silent.hold(0);
  EXPECT_FALSE(silent.held(0)) << "a page that never said what it paints is never held";

  PageDamage damage;
  damage.reported({0, 0, 10, 10}, 0);
  damage.hold(10 * ms);
  EXPECT_TRUE(damage.held(20 * ms));
  EXPECT_FALSE(damage.frame_came(20 * ms)) << "a frame of the old picture";
  EXPECT_TRUE(damage.held(20 * ms));
  damage.reported({5, 0, 10, 10}, 30 * ms);
  EXPECT_TRUE(damage.held(30 * ms)) << "the report's frame has not come yet";
  EXPECT_TRUE(damage.frame_came(40 * ms)) << "the new frame ends the hold and is drawn whole";
  EXPECT_FALSE(damage.held(40 * ms));
  EXPECT_FALSE(damage.frame_came(50 * ms)) << "later frames are cut again";

  PageDamage still;
  still.reported({0, 0, 10, 10}, 0);
  still.hold(10 * ms);
  EXPECT_TRUE(still.held(10 * ms + PageDamage::kHeldFor));
  EXPECT_FALSE(still.held(10 * ms + PageDamage::kHeldFor + 1)) << "a page that draws nothing more is shown as it is";
}

}  // namespace
