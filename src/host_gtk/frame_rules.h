// The sizing rules of the frameless main window, kept free of any window
// toolkit so they can be checked with plain numbers. Lengths are device
// pixels; a length given at 96 DPI is scaled with scaleForDPI.
#pragma once

#include <cstdint>

namespace quorvel::host_gtk {

// A screen rectangle in device pixels: left and top inclusive, right and
// bottom one past the last pixel.
struct nativeRect {
  std::int32_t Left = 0;
  std::int32_t Top = 0;
  std::int32_t Right = 0;
  std::int32_t Bottom = 0;

  std::int32_t width() const { return Right - Left; }
  std::int32_t height() const { return Bottom - Top; }
  bool operator==(const nativeRect&) const = default;
};

// Sizes at 96 DPI.
inline constexpr int MinWindowWidth = 760;
inline constexpr int MinWindowHeight = 583;
inline constexpr int InitialWindowWidth = 1000;
inline constexpr int InitialWindowHeight = 767;
inline constexpr int ResizeBorderThickness = 18;
inline constexpr int WindowCornerRadius = 8;
// The design ratio that corner resizing keeps until the first resize.
inline constexpr double DesignRatio = double(InitialWindowWidth) / double(InitialWindowHeight);

// Hit-test answers: which resize zone a point is in.
enum HitTest : int {
  HitNone = 0,
  HitTopLeft = 13,
  HitTopRight = 14,
  HitBottom = 15,
  HitBottomLeft = 16,
  HitBottomRight = 17,
};

// The edge or corner being dragged during a resize.
enum SizingEdge : int {
  SizingLeft = 1,
  SizingRight = 2,
  SizingTop = 3,
  SizingTopLeft = 4,
  SizingTopRight = 5,
  SizingBottom = 6,
  SizingBottomLeft = 7,
  SizingBottomRight = 8,
};

// Rounds halves away from zero.
std::int64_t roundHalfAway(double v);

// A 96-DPI length at `dpi` (96 when dpi is not positive).
int scaleForDPI(int v, int dpi);

// The resize zone under screen point (x, y) of a window at `window`: the four
// corners and the bottom edge, each scaleForDPI(18) deep. The top, left and
// right edges alone give HitNone, so they keep their ordinary handling.
HitTest nativeResizeHitTest(const nativeRect& window, int x, int y, int dpi);

// Adjusts `proposed`, the rectangle of one step of a resize from `edge`:
// the bottom edge only keeps the minimum height; a corner keeps the width to
// height ratio, taking the mean of the height that the dragged width implies
// and the dragged height, keeps the minimum size and anchors the opposite
// corner. `start` is the window when the resize began (all zero: use the
// proposed rectangle) and `ratio` the width / height to keep (not positive:
// the reference rectangle's own).
void applyNativeResizeRule(int edge, nativeRect& proposed, const nativeRect& start, double ratio, int dpi);

// The sizing edge that goes with a hit-test answer (0 for none).
int sizingEdgeForHit(int hit);

// The hit-test answer for a page resize message's edge name ("nw-resize",
// "ne-resize", "sw-resize", "se-resize", "s-resize"), HitNone for others.
HitTest hitForEdgeName(const char* name);

// The proposed rectangle of a drag from `edge` that started with the window
// at `start` and the pointer moved by (dx, dy).
nativeRect proposedRectForDrag(int edge, const nativeRect& start, int dx, int dy);

}  // namespace quorvel::host_gtk
