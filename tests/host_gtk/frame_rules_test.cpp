// The window sizing rules with the numbers users see: DPI scaling, the resize
// zones and the ratio-keeping corner drags.
#include "host_gtk/frame_rules.h"

#include <gtest/gtest.h>

namespace quorvel::host_gtk {
namespace {

TEST(ScaleForDPI, ScalesLengthsForCommonDisplays) {
  struct Case {
    int dpi;
    int border, minW, minH, radius;
  };
  const Case cases[] = {
      {96, 18, 760, 583, 8},     {120, 23, 950, 729, 10},  // 22.5 and 728.75 round up
      {144, 27, 1140, 875, 12},                            // 874.5 rounds half away from zero
      {192, 36, 1520, 1166, 16}, {0, 18, 760, 583, 8},     // unknown DPI reads as 96
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dpi);
    EXPECT_EQ(scaleForDPI(ResizeBorderThickness, c.dpi), c.border);
    EXPECT_EQ(scaleForDPI(MinWindowWidth, c.dpi), c.minW);
    EXPECT_EQ(scaleForDPI(MinWindowHeight, c.dpi), c.minH);
    EXPECT_EQ(scaleForDPI(WindowCornerRadius, c.dpi), c.radius);
  }
}

TEST(NativeResizeHitTest, CornersAndBottomEdgeOnly) {
  const nativeRect w{100, 200, 1100, 967};
  struct Case {
    int x, y, dpi;
    HitTest want;
  };
  const Case cases[] = {
      {100, 200, 96, HitTopLeft},      {117, 217, 96, HitTopLeft},
      {118, 217, 96, HitNone},  // just past the border on the left, still near the top: top edge alone
      {1100, 200, 96, HitTopRight},    {1083, 217, 96, HitTopRight},
      {1082, 217, 96, HitNone},        {100, 967, 96, HitBottomLeft},
      {1100, 967, 96, HitBottomRight}, {600, 967, 96, HitBottom},
      {600, 950, 96, HitBottom},       {600, 949, 96, HitNone},
      {600, 200, 96, HitNone},                                       // middle of the top edge
      {100, 580, 96, HitNone},                                       // middle of the left edge
      {1100, 580, 96, HitNone},                                      // middle of the right edge
      {600, 580, 96, HitNone},         {126, 226, 144, HitTopLeft},  // 27 px deep at 144 DPI
      {127, 226, 144, HitNone},        {600, 941, 144, HitBottom},
      {600, 940, 144, HitNone},        {1101, 967, 96, HitBottom},  // right of the window: only the bottom band matches
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " @" << c.dpi);
    EXPECT_EQ(nativeResizeHitTest(w, c.x, c.y, c.dpi), c.want);
  }
}

nativeRect drag(int edge, const nativeRect& start, int dx, int dy, double ratio, int dpi = 96) {
  nativeRect r = proposedRectForDrag(edge, start, dx, dy);
  applyNativeResizeRule(edge, r, start, ratio, dpi);
  return r;
}

TEST(ApplyNativeResizeRule, CornerDragsKeepTheRatioAndTheMinimum) {
  const nativeRect start{0, 0, 1000, 767};
  struct Case {
    const char* what;
    int edge, dx, dy;
    nativeRect want;
  };
  const Case cases[] = {
      {"bottom-right 200 right", SizingBottomRight, 200, 0, {0, 0, 1100, 844}},
      {"bottom-right 400 left 300 up", SizingBottomRight, -400, -300, {0, 0, 760, 583}},
      {"top-left 200 left", SizingTopLeft, -200, 0, {-100, -77, 1000, 767}},
      {"top-right 100 up", SizingTopRight, 0, -100, {0, -50, 1065, 767}},
      {"bottom-left 100 right 100 down", SizingBottomLeft, 100, 100, {-16, 0, 1000, 779}},
      {"top-left far inwards", SizingTopLeft, 900, 900, {240, 184, 1000, 767}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(drag(c.edge, start, c.dx, c.dy, DesignRatio), c.want);
  }
}

TEST(ApplyNativeResizeRule, MinimumScalesWithDPI) {
  const nativeRect start{0, 0, 1500, 1150};
  // The width minimum alone would leave the height at 874; the height
  // minimum then wins and the width follows the ratio.
  EXPECT_EQ(drag(SizingBottomRight, start, -1000, -1000, 1500.0 / 1150.0, 144), (nativeRect{0, 0, 1141, 875}));

  nativeRect bottom = proposedRectForDrag(SizingBottom, start, 0, -1000);
  applyNativeResizeRule(SizingBottom, bottom, start, 1500.0 / 1150.0, 144);
  EXPECT_EQ(bottom, (nativeRect{0, 0, 1500, 875}));
}

TEST(ApplyNativeResizeRule, BottomEdgeChangesOnlyTheHeightAndLaterCornersKeepIt) {
  const nativeRect start{50, 60, 1050, 827};
  EXPECT_EQ(drag(SizingBottom, start, 300, 120, DesignRatio), (nativeRect{50, 60, 1050, 947}));
  EXPECT_EQ(drag(SizingBottom, start, 0, -400, DesignRatio), (nativeRect{50, 60, 1050, 643}));  // 60 + 583

  // The next resize starts from the taller window and keeps its proportions.
  const nativeRect taller{50, 60, 1050, 947};
  const double ratio = double(taller.width()) / taller.height();
  const nativeRect r = drag(SizingBottomRight, taller, 100, 0, ratio);
  EXPECT_EQ(r.Left, 50);
  EXPECT_EQ(r.Top, 60);
  EXPECT_EQ(r.height(), 931);  // round(0.5 * 100 / ratio + 887)
  EXPECT_EQ(r.width(), 1050);
}

TEST(ApplyNativeResizeRule, OtherEdgesAndMissingStartRectangle) {
  nativeRect r{0, 0, 500, 300};
  applyNativeResizeRule(SizingLeft, r, {}, DesignRatio, 96);
  EXPECT_EQ(r, (nativeRect{0, 0, 500, 300}));  // not a corner: untouched even below the minimum

  // Outside a resize loop the proposed rectangle is the reference and its own
  // ratio applies when none is stored.
  nativeRect p{10, 20, 1210, 920};
  applyNativeResizeRule(SizingBottomRight, p, {}, 0, 96);
  EXPECT_EQ(p, (nativeRect{10, 20, 1210, 920}));
}

TEST(PageResizeMessages, EdgeNamesMapToZones) {
  EXPECT_EQ(hitForEdgeName("nw-resize"), HitTopLeft);
  EXPECT_EQ(hitForEdgeName("ne-resize"), HitTopRight);
  EXPECT_EQ(hitForEdgeName("sw-resize"), HitBottomLeft);
  EXPECT_EQ(hitForEdgeName("se-resize"), HitBottomRight);
  EXPECT_EQ(hitForEdgeName("s-resize"), HitBottom);
  EXPECT_EQ(hitForEdgeName("n-resize"), HitNone);
  EXPECT_EQ(hitForEdgeName(""), HitNone);
  EXPECT_EQ(sizingEdgeForHit(HitBottom), SizingBottom);
  EXPECT_EQ(sizingEdgeForHit(HitNone), 0);
}

}  // namespace
}  // namespace quorvel::host_gtk
