/*
 * Turns a pointer position or an edge name into a resize zone, and a drag into the window's next
 * rectangle. A zone from either hit function goes through sizingEdgeForHit to become an edge,
 * proposedRectForDrag moves that edge, and applyNativeResizeRule then corrects the result. The
 * functions keep no state between calls, so the caller supplies the starting rectangle and ratio
 * at each step.
 */
#include "host_gtk/frame_rules.h"

#include <cmath>
#include <cstring>

namespace quorvel::host_gtk {

std::int64_t roundHalfAway(double v) {
  return static_cast<std::int64_t>(std::round(v));  // std::round rounds halves away from zero
}

int scaleForDPI(int v, int dpi) {
  if (dpi <= 0) dpi = 96;
  // Widened before multiplying so that a large length cannot overflow int. 583 at 144 DPI gives
  // 874.5, hence 875.
  const std::int64_t product = static_cast<std::int64_t>(v) * dpi;
  return static_cast<int>(roundHalfAway(static_cast<double>(product) / 96.0));
}

HitTest nativeResizeHitTest(const nativeRect& w, int x, int y, int dpi) {
  const int b = scaleForDPI(ResizeBorderThickness, dpi);
  const bool nearLeft = w.Left <= x && x < w.Left + b;
  const bool nearRight = w.Right - b < x && x <= w.Right;
  const bool nearTop = w.Top <= y && y < w.Top + b;
  const bool nearBottom = w.Bottom - b < y && y <= w.Bottom;
  // Corners go first, since a point in a bottom corner also satisfies nearBottom.
  if (nearLeft && nearTop) return HitTopLeft;
  if (nearRight && nearTop) return HitTopRight;
  if (nearLeft && nearBottom) return HitBottomLeft;
  if (nearRight && nearBottom) return HitBottomRight;
  if (nearBottom) return HitBottom;
  return HitNone;
}

void applyNativeResizeRule(int edge, nativeRect& r, const nativeRect& start, double ratio, int dpi) {
  const int minW = scaleForDPI(MinWindowWidth, dpi);
  const int minH = scaleForDPI(MinWindowHeight, dpi);

  if (edge == SizingBottom) {
    if (r.height() < minH) r.Bottom = r.Top + minH;
    return;
  }
  if (edge != SizingTopLeft && edge != SizingTopRight && edge != SizingBottomLeft && edge != SizingBottomRight) return;

  const nativeRect ref = (start.width() > 0 && start.height() > 0) ? start : r;
  const double w0 = ref.width();
  const double h0 = ref.height();
  // Written as a negation so that NaN is replaced too.
  if (!(ratio > 0)) ratio = h0 > 0 ? w0 / h0 : DesignRatio;

  // With a 1000x500 start, ratio 2 and a drag to 1100x500, h is 0.5 * (50 + 0) + 500 = 525 and w
  // becomes 1050.
  std::int64_t h = roundHalfAway(0.5 * ((r.width() - w0) / ratio + (r.height() - h0)) + h0);
  std::int64_t w = roundHalfAway(static_cast<double>(h) * ratio);
  if (w < minW) {
    h = roundHalfAway(minW / ratio);
    w = minW;
  }
  // Needs no second width check: raising h here only widens w. At 96 DPI and ratio 2, a width of
  // 700 becomes 760x380, then 1166x583.
  if (h < minH) {
    w = roundHalfAway(minH * ratio);
    h = minH;
  }
  const auto W = static_cast<std::int32_t>(w);
  const auto H = static_cast<std::int32_t>(h);
  // Anchors come from ref, not r, so the opposite corner stays put throughout the drag.
  switch (edge) {
    case SizingTopLeft:
      r = {ref.Right - W, ref.Bottom - H, ref.Right, ref.Bottom};
      break;
    case SizingTopRight:
      r = {ref.Left, ref.Bottom - H, ref.Left + W, ref.Bottom};
      break;
    case SizingBottomLeft:
      r = {ref.Right - W, ref.Top, ref.Right, ref.Top + H};
      break;
    default:
      r = {ref.Left, ref.Top, ref.Left + W, ref.Top + H};
      break;
  }
}

int sizingEdgeForHit(int hit) {
  switch (hit) {
    case HitTopLeft:
      return SizingTopLeft;
    case HitTopRight:
      return SizingTopRight;
    case HitBottom:
      return SizingBottom;
    case HitBottomLeft:
      return SizingBottomLeft;
    case HitBottomRight:
      return SizingBottomRight;
    default:
      // Zero matches no sizing edge, so both drag functions then leave their rectangle unchanged.
      return 0;
  }
}

HitTest hitForEdgeName(const char* name) {
  if (!name) return HitNone;
  static constexpr struct {
    const char* name;
    HitTest hit;
  } kEdges[] = {
      {"nw-resize", HitTopLeft},     {"ne-resize", HitTopRight}, {"sw-resize", HitBottomLeft},
      {"se-resize", HitBottomRight}, {"s-resize", HitBottom},
  };
  for (const auto& e : kEdges) {
    if (std::strcmp(name, e.name) == 0) return e.hit;
  }
  return HitNone;
}

// Offsets are totals since the drag began, not increments. The result may be too small or even
// inverted until applyNativeResizeRule runs.
nativeRect proposedRectForDrag(int edge, const nativeRect& start, int dx, int dy) {
  nativeRect r = start;
  switch (edge) {
    case SizingTopLeft:
      r.Left += dx;
      r.Top += dy;
      break;
    case SizingTopRight:
      r.Right += dx;
      r.Top += dy;
      break;
    case SizingBottomLeft:
      r.Left += dx;
      r.Bottom += dy;
      break;
    case SizingBottomRight:
      r.Right += dx;
      r.Bottom += dy;
      break;
    case SizingBottom:
      r.Bottom += dy;
      break;
    default:
      break;
  }
  return r;
}

}  // namespace quorvel::host_gtk
