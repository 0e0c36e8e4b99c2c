// The frame of the frameless main window: minimum size, resizing from the
// corners (keeping the window's proportions) and from the bottom edge,
// moving by drag regions, and rounded corners.
//
// On X11 the resize is our own pointer-grab loop, so the sizing rules of
// frame_rules.h apply at every step; on other backends the compositor
// resizes, with the minimum size kept through the geometry hints.
#pragma once

#include <gtk/gtk.h>

#include "host_gtk/frame_rules.h"

namespace quorvel::host_gtk {

class WindowFrame {
 public:
  WindowFrame() = default;
  WindowFrame(const WindowFrame&) = delete;
  WindowFrame& operator=(const WindowFrame&) = delete;

  // Takes over the frame of `window`, whose content is `content`: the
  // content's button presses are watched for the resize zones and recorded
  // for drags the page asks for. Once per window; later calls do nothing.
  void install(GtkWindow* window, GtkWidget* content);

  // Starts a resize from a zone (HitTopLeft ... HitBottomRight) with the last
  // primary-button press, as the page's "resize:<edge>" message asks.
  void beginResizeFromPage(HitTest hit);
  // Starts a window move with the last primary-button press ("drag").
  void beginMoveFromPage();

  // The window's rectangle on the screen in device pixels and its DPI.
  nativeRect windowRect() const;
  int dpi() const;

 private:
  struct Press {
    bool valid = false;
    guint button = 0;
    guint32 time = 0;
    double rootX = 0, rootY = 0;  // logical pixels
  };

  static gboolean onContentPress(GtkWidget*, GdkEventButton* ev, gpointer self);
  static gboolean onMotion(GtkWidget*, GdkEventMotion* ev, gpointer self);
  static gboolean onRelease(GtkWidget*, GdkEventButton* ev, gpointer self);
  static gboolean onGrabBroken(GtkWidget*, GdkEvent*, gpointer self);
  static void onSizeAllocate(GtkWidget*, GdkRectangle* alloc, gpointer self);
  static void onScaleChanged(GObject*, GParamSpec*, gpointer self);

  bool primaryButtonDown() const;
  bool isX11() const;
  void applyMinimumSize();
  void applyRoundedShape(int width, int height);
  void beginResize(HitTest hit, const Press& press);
  void endResize();

  GtkWindow* window_ = nullptr;
  Press lastPress_;

  // The resize loop in progress, if any (device pixels).
  bool resizing_ = false;
  int edge_ = 0;
  nativeRect start_{};
  double ratio_ = DesignRatio;
  double pointerX_ = 0, pointerY_ = 0;
  int lastW_ = 0, lastH_ = 0;
};

}  // namespace quorvel::host_gtk
