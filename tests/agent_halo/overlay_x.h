#pragma once
// The X display as the overlay probes look at it: top-level windows, their
// cut (X Shape) and the screen's own pixels.
#include <string>
#include <vector>

// Last: Xlib defines macros (Status, Bool) that clash with other names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#undef Status

namespace overlay_probe {

struct Cut {
  bool shaped = false;
  int rectangles = 0;
  int x = 0, y = 0, width = 0, height = 0;  // extents in window coordinates
};

class X {
 public:
  // A window listed a moment ago may be gone when it is asked about: Xlib's
  // default handler would end the probe for it. Errors of the probe's own
  // connection are let pass; those of others (GDK's) go on to their handler.
  X() : dpy_(XOpenDisplay(nullptr)) {
    own() = dpy_;
    previous() = XSetErrorHandler([](Display* d, XErrorEvent* e) -> int {
      if (d == own()) return 0;
      return previous() ? previous()(d, e) : 0;
    });
  }
  ~X() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  int width() const { return DisplayWidth(dpy_, DefaultScreen(dpy_)); }
  int height() const { return DisplayHeight(dpy_, DefaultScreen(dpy_)); }

  // A mapped top-level window by its title (the root's own children: no
  // window manager, or an override-redirect window).
  Window find(const std::string& title) {
    Window root = DefaultRootWindow(dpy_), parent = 0, *kids = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(dpy_, root, &root, &parent, &kids, &count)) {
      for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(dpy_, kids[i], &name) && name) {
          if (title == name && viewable(kids[i])) found = kids[i];
          XFree(name);
        }
      }
      if (kids) XFree(kids);
    }
    return found;
  }
  bool viewable(Window w) {
    XWindowAttributes a{};
    return w && XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }
  Cut cut(Window w) {
    Cut c;
    int bx = 0, by = 0, cx = 0, cy = 0, clip = 0;
    unsigned bw = 0, bh = 0, cw = 0, ch = 0;
    Bool bounding = False;
    XShapeQueryExtents(dpy_, w, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch);
    c.shaped = bounding != False;
    c.x = bx;
    c.y = by;
    c.width = int(bw);
    c.height = int(bh);
    int ordering = 0;
    if (XRectangle* r = XShapeGetRectangles(dpy_, w, ShapeBounding, &c.rectangles, &ordering)) XFree(r);
    return c;
  }
  // Where a window is on the screen, in pixels: x, y, width, height.
  std::vector<int> geometry(Window w) {
    XWindowAttributes a{};
    if (!w || !XGetWindowAttributes(dpy_, w, &a)) return {};
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
  }
  // The screen's pixel as 0xRRGGBB.
  unsigned long pixel(int x, int y) {
    XImage* image = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0xffffffff;
    const unsigned long p = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return p;
  }

  // One capture of the whole screen, as 0xRRGGBB per pixel, row by row.
  std::vector<unsigned> grab() {
    std::vector<unsigned> out;
    XImage* image = XGetImage(dpy_, DefaultRootWindow(dpy_), 0, 0, unsigned(width()), unsigned(height()), AllPlanes,
                              ZPixmap);
    if (!image) return out;
    out.resize(std::size_t(width()) * std::size_t(height()));
    for (int y = 0; y < height(); ++y) {
      for (int x = 0; x < width(); ++x) out[std::size_t(y) * width() + x] = unsigned(XGetPixel(image, x, y) & 0xffffff);
    }
    XDestroyImage(image);
    return out;
  }
  // A window manager runs once one names itself on the root window.
  bool window_manager() {
    const Atom check = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, rest = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), check, 0, 1, False, XA_WINDOW, &type, &format,
                                          &items, &rest, &data) == Success &&
                       items == 1;
    if (data) XFree(data);
    return found;
  }

 private:
  static Display*& own() {
    static Display* display = nullptr;
    return display;
  }
  static XErrorHandler& previous() {
    static XErrorHandler handler = nullptr;
    return handler;
  }
  Display* dpy_;
};

}  // namespace overlay_probe
