/*
 * Gives a GTK window its edge resizing, page-initiated moves, minimum size and rounded corners. A
 * primary press on the content is remembered and hit-tested; it either starts a resize directly,
 * or serves a later request from the page to resize or move. On X11 beginResize() grabs the
 * pointer and onMotion() computes each new frame until a release or broken grab ends the drag;
 * elsewhere the whole drag is handed to the compositor. Hit tests and resize rules use device
 * pixels while GTK calls use logical ones, so values are converted by the scale factor where the
 * two meet.
 */
#include "host_gtk/window_frame.h"

#include <cmath>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace quorvel::host_gtk {

namespace {

GdkWindowEdge gdkEdgeForHit(HitTest hit) {
  switch (hit) {
    case HitTopLeft:
      return GDK_WINDOW_EDGE_NORTH_WEST;
    case HitTopRight:
      return GDK_WINDOW_EDGE_NORTH_EAST;
    case HitBottomLeft:
      return GDK_WINDOW_EDGE_SOUTH_WEST;
    case HitBottomRight:
      return GDK_WINDOW_EDGE_SOUTH_EAST;
    default:
      // Any hit that is not one of the four corners counts as the bottom edge. HitNone does not
      // get this far, because both callers of beginResize() turn it away.
      return GDK_WINDOW_EDGE_SOUTH;
  }
}

const char* cursorNameForHit(HitTest hit) {
  switch (hit) {
    case HitTopLeft:
      return "nw-resize";
    case HitTopRight:
      return "ne-resize";
    case HitBottomLeft:
      return "sw-resize";
    case HitBottomRight:
      return "se-resize";
    default:
      return "s-resize";
  }
}

}  // namespace

// A repeated call for the same window returns early, so its handlers are not connected twice. The
// handlers receive this object as a raw pointer, so it must stay alive as long as they can fire.
// window_ is set first because applyMinimumSize() uses it.
void WindowFrame::install(GtkWindow* window, GtkWidget* content) {
  if (!window || window_ == window) return;
  window_ = window;
  applyMinimumSize();

  // While our resize loop holds the pointer, its events come to the window.
  gtk_widget_add_events(GTK_WIDGET(window), GDK_POINTER_MOTION_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(window, "motion-notify-event", G_CALLBACK(onMotion), this);
  g_signal_connect(window, "button-release-event", G_CALLBACK(onRelease), this);
  g_signal_connect(window, "grab-broken-event", G_CALLBACK(onGrabBroken), this);
  g_signal_connect(window, "size-allocate", G_CALLBACK(onSizeAllocate), this);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(onScaleChanged), this);
  // Connected before the web view's own handler, so a press in a resize zone
  // never reaches the page.
  if (content) g_signal_connect(content, "button-press-event", G_CALLBACK(onContentPress), this);
}

// Checked at run time because one GTK build can support several display backends.
bool WindowFrame::isX11() const {
#ifdef GDK_WINDOWING_X11
  return window_ && GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window_)));
#else
  return false;
#endif
}

// GTK's scale factor is a whole number, so scale 2 gives 192 and dpi() / 96 gets the scale back
// exactly. The result is at least 96, even before install(), so that quotient is never zero as a
// divisor.
int WindowFrame::dpi() const {
  const int scale = window_ ? gtk_widget_get_scale_factor(GTK_WIDGET(window_)) : 1;
  return 96 * (scale > 0 ? scale : 1);
}

// Empty until the window is realized. At scale 2, an origin of (100, 50) and a size of 400 by 300
// give {200, 100, 1000, 700}.
nativeRect WindowFrame::windowRect() const {
  if (!window_) return {};
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gw) return {};
  const int s = dpi() / 96;
  int x = 0, y = 0;
  gdk_window_get_origin(gw, &x, &y);
  const int w = gdk_window_get_width(gw);
  const int h = gdk_window_get_height(gw);
  return {x * s, y * s, (x + w) * s, (y + h) * s};
}

void WindowFrame::applyMinimumSize() {
  // Geometry hints are in logical pixels, which the toolkit scales for the
  // monitor: the same as scaling the device-pixel minimum by the DPI.
  const int s = dpi() / 96;
  GdkGeometry hints{};
  hints.min_width = scaleForDPI(MinWindowWidth, dpi()) / s;
  hints.min_height = scaleForDPI(MinWindowHeight, dpi()) / s;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
}

void WindowFrame::onScaleChanged(GObject*, GParamSpec*, gpointer self) {
  static_cast<WindowFrame*>(self)->applyMinimumSize();
}

void WindowFrame::onSizeAllocate(GtkWidget*, GdkRectangle* alloc, gpointer self) {
  auto* f = static_cast<WindowFrame*>(self);
  // Allocation also happens without a change of size; the shape is rebuilt only when the width or
  // height differs.
  if (alloc->width == f->lastW_ && alloc->height == f->lastH_) return;
  f->lastW_ = alloc->width;
  f->lastH_ = alloc->height;
  f->applyRoundedShape(alloc->width, alloc->height);
}

// Rounded corners through the window's shape: the rectangle with a quarter
// circle of the corner radius cut out of each corner, built row by row.
void WindowFrame::applyRoundedShape(int width, int height) {
  if (width < 1 || height < 1) return;
  const int s = dpi() / 96;
  const int r = scaleForDPI(WindowCornerRadius, dpi()) / s;  // logical pixels
  cairo_region_t* region = cairo_region_create();
  const cairo_rectangle_int_t middle{0, r, width, height - 2 * r};
  // A window no taller than two radii has no middle band, and the rows added below cover it alone.
  if (height > 2 * r) cairo_region_union_rectangle(region, &middle);
  for (int row = 0; row < r && row < height; ++row) {
    // Distance from the circle's centre to the middle of this pixel row.
    const double dy = r - row - 0.5;
    // With a radius of 8, row 0 has dy 7.5 and is inset by round(8 - sqrt(64 - 56.25)) = 5 pixels
    // on each side, while row 7 has dy 0.5 and is inset by 0.
    const int inset = static_cast<int>(std::lround(r - std::sqrt(std::max(0.0, double(r) * r - dy * dy))));
    const int w = std::max(0, width - 2 * inset);
    const cairo_rectangle_int_t top{inset, row, w, 1};
    const cairo_rectangle_int_t bottom{inset, height - 1 - row, w, 1};
    cairo_region_union_rectangle(region, &top);
    cairo_region_union_rectangle(region, &bottom);
  }
  gtk_widget_shape_combine_region(GTK_WIDGET(window_), region);
  cairo_region_destroy(region);
}

gboolean WindowFrame::onContentPress(GtkWidget*, GdkEventButton* ev, gpointer self) {
  auto* f = static_cast<WindowFrame*>(self);
  // A double click delivers extra event types besides its ordinary presses; those are left to the
  // page.
  if (ev->type != GDK_BUTTON_PRESS) return FALSE;
  Press press{true, ev->button, ev->time, ev->x_root, ev->y_root};
  // Stored before the hit test, so that a press passed on to the page can still start a move or
  // resize when the page asks for one.
  if (ev->button == GDK_BUTTON_PRIMARY) f->lastPress_ = press;
  if (ev->button != GDK_BUTTON_PRIMARY) return FALSE;
  const int s = f->dpi() / 96;
  // Rounds down rather than toward zero, so that -0.5 becomes pixel -1 and not 0.
  const HitTest hit = nativeResizeHitTest(f->windowRect(), static_cast<int>(std::floor(ev->x_root * s)),
                                          static_cast<int>(std::floor(ev->y_root * s)), f->dpi());
  if (hit == HitNone) return FALSE;
  f->beginResize(hit, press);
  return TRUE;
}

// Asks the pointer device for its present state, because lastPress_ is not cleared when the button
// goes up. Callers check window_ first.
bool WindowFrame::primaryButtonDown() const {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gw) return false;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  GdkModifierType mask{};
  gdk_window_get_device_position(gw, pointer, nullptr, nullptr, &mask);
  return (mask & GDK_BUTTON1_MASK) != 0;
}

void WindowFrame::beginResizeFromPage(HitTest hit) {
  // The message comes after the press it belongs to; a button already let go
  // means the user clicked and moved on, and a resize would stick to the
  // pointer.
  if (hit == HitNone || !lastPress_.valid || !window_ || !primaryButtonDown()) return;
  beginResize(hit, lastPress_);
}

// Passes on the button, position and time of the original press, which the window manager needs to
// take over the drag. A fullscreen window is not moved; a maximised one is not refused here,
// unlike in beginResize().
void WindowFrame::beginMoveFromPage() {
  if (!lastPress_.valid || !window_ || resizing_ || !primaryButtonDown()) return;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN)) return;
  gtk_window_begin_move_drag(window_, static_cast<gint>(lastPress_.button), static_cast<gint>(lastPress_.rootX),
                             static_cast<gint>(lastPress_.rootY), lastPress_.time);
}

void WindowFrame::beginResize(HitTest hit, const Press& press) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gw || resizing_) return;
  if (gdk_window_get_state(gw) & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED)) return;

  if (!isX11()) {
    // The compositor resizes; the geometry hints keep the minimum size.
    gtk_window_begin_resize_drag(window_, gdkEdgeForHit(hit), static_cast<gint>(press.button),
                                 static_cast<gint>(press.rootX), static_cast<gint>(press.rootY), press.time);
    return;
  }

  const nativeRect start = windowRect();
  // An empty frame would also make the ratio below divide by zero.
  if (start.width() <= 0 || start.height() <= 0) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
  GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(gw), cursorNameForHit(hit));
  // With owner events off, pointer events are reported to the window itself instead of the web
  // view beneath the pointer, which is how onMotion() and onRelease() get them. The drag state is
  // set only after the grab succeeds, so a refused grab leaves resizing_ false.
  const GdkGrabStatus grabbed =
      gdk_seat_grab(seat, gw, GDK_SEAT_CAPABILITY_ALL_POINTING, FALSE, cursor, nullptr, nullptr, nullptr);
  if (cursor) g_object_unref(cursor);
  if (grabbed != GDK_GRAB_SUCCESS) return;

  const int s = dpi() / 96;
  resizing_ = true;
  edge_ = sizingEdgeForHit(hit);
  start_ = start;
  ratio_ = double(start.width()) / double(start.height());
  pointerX_ = press.rootX * s;
  pointerY_ = press.rootY * s;
}

// Offsets are measured from the original press and applied to the starting frame, not to the
// previous event, so rounding and size limits do not build up during the drag. At scale 2, a press
// at x 500 and a pointer now at 510.5 give dx = 1021 - 1000 = 21 device pixels.
gboolean WindowFrame::onMotion(GtkWidget*, GdkEventMotion* ev, gpointer self) {
  auto* f = static_cast<WindowFrame*>(self);
  if (!f->resizing_) return FALSE;
  const int s = f->dpi() / 96;
  const int dx = static_cast<int>(std::lround(ev->x_root * s - f->pointerX_));
  const int dy = static_cast<int>(std::lround(ev->y_root * s - f->pointerY_));
  nativeRect r = proposedRectForDrag(f->edge_, f->start_, dx, dy);
  applyNativeResizeRule(f->edge_, r, f->start_, f->ratio_, f->dpi());
  // Back to logical pixels; the rule keeps the scaled minimum, which divides
  // evenly by the integer scale.
  gtk_window_move(f->window_, r.Left / s, r.Top / s);
  gtk_window_resize(f->window_, r.width() / s, r.height() / s);
  return TRUE;
}

gboolean WindowFrame::onRelease(GtkWidget*, GdkEventButton*, gpointer self) {
  auto* f = static_cast<WindowFrame*>(self);
  if (!f->resizing_) return FALSE;
  f->endResize();
  return TRUE;
}

// Something else took the pointer, so no release may follow. Leaving resizing_ set would keep the
// window following the pointer and block later moves and resizes.
gboolean WindowFrame::onGrabBroken(GtkWidget*, GdkEvent*, gpointer self) {
  auto* f = static_cast<WindowFrame*>(self);
  if (f->resizing_) f->endResize();
  return FALSE;
}

// The flag is cleared before the pointer is released, so a grab-broken event caused by the ungrab
// finds no resize to end and does not come back here.
void WindowFrame::endResize() {
  resizing_ = false;
  start_ = {};
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gw) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
  if (seat) gdk_seat_ungrab(seat);
}

}  // namespace quorvel::host_gtk
