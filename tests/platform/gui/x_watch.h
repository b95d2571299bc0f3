#pragma once
// Another client's view of the X server, as a compositing manager has it:
// the notices about the root window's children. Kept apart from the cases so
// that Xlib's macros meet none of our names.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace platform::gui_test {

class XWatch {
 public:
  XWatch();
  ~XWatch();
  XWatch(const XWatch&) = delete;
  XWatch& operator=(const XWatch&) = delete;
  bool ok() const;
  // Makes a top-level window, unmapped, from a client of its own: it lies
  // above every window made before it. Any one thread.
  void make_window_on_top();
  // The notices about `window` in the order they came ("create", "configure",
  // "map", ...), read until its map or until `limit` has passed. Any one
  // other thread.
  std::vector<std::string> notices_until_mapped(unsigned long window, std::chrono::milliseconds limit);

 private:
  struct Connections;
  std::unique_ptr<Connections> x_;
};

// The X window of a realized GTK window.
unsigned long x_window_of(GtkWidget* window);

}  // namespace platform::gui_test
