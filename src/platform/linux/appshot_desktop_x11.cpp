/*
 * Finds the window to capture on an X11 desktop, writes its picture, reads its text through a
 * child program, plays the capture sound and watches both Super keys. A caller first locates a
 * window, in points, and then passes it to the capture, which measures it again in pixels because
 * it may have moved. The X queries each open a connection of their own and close it at the end, so
 * they share no X state. The key watcher is separate: it keeps one Xlib connection open and is
 * driven by the GLib main loop.
 */
#include "platform/linux/appshot_desktop_x11.h"

#include <canberra.h>
#include <gdk/gdk.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/env.h"
#include "core/lazy_library.h"
#include "core/runner.h"
#include "core/text.h"
#include "core/utf8_lossy.h"
#include "platform/linux/x11_image.h"
#include "platform/linux/x11_window_props.h"

// Xlib last: its macros (Status, None, Bool) would reach our own headers.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#undef Status

namespace platform::linux_gtk {
namespace {

// The accessibility read: its own deadline, and the hard limit of the
// child that makes it (its start and its connection to the bus included).
// A window that does not answer in that time has its text read from its
// picture instead.
constexpr int kAxReadWithinMs = 400;
constexpr std::chrono::milliseconds kAxReadLimit{900};

// The reader staged in the bundle's resources beside the running program.
std::optional<std::filesystem::path> bundled_reader() {
  // The error-code overloads keep a missing link or file from throwing; either one simply means
  // there is no bundled reader.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.string().find(".app/Contents/MacOS/") == std::string::npos) return std::nullopt;
  // The program has to sit directly in MacOS: /opt/A.app/Contents/MacOS/a gives
  // /opt/A.app/Contents, and from there Resources/scripts/ax-window-text.
  auto reader = exe.parent_path().parent_path() / "Resources" / "scripts" / "ax-window-text";
  if (!std::filesystem::exists(reader, ec)) return std::nullopt;
  return reader;
}

struct Xcb {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  ~Xcb() {
    // This also covers a failed connect: xcb_connect returns an error object rather than null, and
    // that object must still be disconnected.
    if (c) xcb_disconnect(c);
  }
};

// Opens the default display and finds its default screen. Every failure path drops the unique_ptr,
// which closes the connection.
core::Result<std::unique_ptr<Xcb>> open_xcb() {
  auto x = std::make_unique<Xcb>();
  int screen_number = 0;
  x->c = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(x->c)) return core::fail("Cannot connect to the X display");
  auto it = xcb_setup_roots_iterator(xcb_get_setup(x->c));
  // Screens can only be reached by stepping through the list, so screen 2 takes two steps. Running
  // out of entries leaves rem at 0, which is checked before the data is used.
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return core::fail("Cannot connect to the X display");
  // This points into the setup data of the connection, so it is valid only as long as the
  // connection is open.
  x->screen = it.data;
  return x;
}

// xcb hands out replies allocated with malloc, and the caller has to release them with free. A
// null reply means the request failed, often because the window has gone in the meantime.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The kernel cuts this name to 15 characters, so "gnome-text-editor" reads as "gnome-text-edit".
// If the process has ended, the file does not open and the name stays empty.
std::string process_name(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

bool viewable(xcb_connection_t* c, xcb_window_t w) {
  Reply<xcb_get_window_attributes_reply_t> attrs(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr), &std::free);
  // Viewable is stricter than mapped: all the ancestors must be mapped too, so a client inside an
  // unmapped frame does not count.
  return attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
}

// Minimised: the window manager keeps it unmapped in the iconic state.
bool minimised(xcb_connection_t* c, xcb_window_t w) {
  constexpr std::uint32_t kIconicState = 3;
  const xcb_atom_t wm_state = intern_atom(c, "WM_STATE");
  // The type of the WM_STATE property is the WM_STATE atom itself, hence the same atom twice. The
  // state is needed as well as the mapping, since a withdrawn window is unmapped without being
  // minimised.
  return !viewable(c, w) && read_cardinal(c, w, wm_state, wm_state) == kIconicState;
}

// The top-level child of the root that holds `w` (its frame under a
// window manager, else the window itself).
xcb_window_t top_level_of(xcb_connection_t* c, xcb_window_t root, xcb_window_t w) {
  // Climbs one parent at a time: client 5 in frame 9 under the root goes from 5 to 9 and returns
  // 9. The bound of 64 ends the walk even if windows are reparented while it runs.
  for (int guard = 0; guard < 64 && w != XCB_NONE; ++guard) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr), &std::free);
    if (!tree) return XCB_NONE;
    if (tree->parent == root || tree->parent == XCB_NONE) return w;
    w = tree->parent;
  }
  return XCB_NONE;
}

// Client windows from the top of the stack down: the window manager's
// stacking list, else the root's mapped children (and the clients inside).
std::vector<xcb_window_t> clients_top_first(xcb_connection_t* c, xcb_window_t root) {
  std::vector<xcb_window_t> out;
  if (auto list = read_property(c, root, intern_atom(c, "_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
      list && list->format == 32) {
    const std::size_t n = list->bytes.size() / 4;
    // The window manager lists the windows bottom to top, so the list is read backwards: 12 bytes
    // are three windows, visited as 2, 1, 0. Testing before the decrement keeps the unsigned index
    // from wrapping.
    for (std::size_t i = n; i-- > 0;) {
      xcb_window_t w;
      // Copied rather than cast, because the property arrives as plain bytes with no promise of
      // alignment.
      std::memcpy(&w, list->bytes.data() + i * 4, 4);
      out.push_back(w);
    }
    return out;
  }
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr), &std::free);
  if (!tree) return out;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  // The server also reports children bottom to top, so both loops run backwards to keep the
  // topmost first.
  for (int i = xcb_query_tree_children_length(tree.get()); i-- > 0;) {
    if (!viewable(c, children[i])) continue;
    out.push_back(children[i]);
    Reply<xcb_query_tree_reply_t> inner(xcb_query_tree_reply(c, xcb_query_tree(c, children[i]), nullptr), &std::free);
    if (!inner) continue;
    const xcb_window_t* grand = xcb_query_tree_children(inner.get());
    // These inner windows are added without a check of their own, so a caller has to test whether
    // one is viewable before using it.
    for (int j = xcb_query_tree_children_length(inner.get()); j-- > 0;) out.push_back(grand[j]);
  }
  return out;
}

// The first candidate of `pid` that shows at least 1 x 1 pixels.
struct Found {
  xcb_window_t window = XCB_NONE;
  std::uint32_t pid = 0;
};

// Fills in position and size in root pixels. The geometry reply gives a position relative to the
// parent, which may be a window manager's frame, so the window's own corner (0, 0) is translated
// to the root instead. The size leaves out the border. If either request fails, the result is
// false and `out` is untouched.
bool frame_of(xcb_connection_t* c, xcb_window_t root, xcb_window_t w, AppshotWindow& out) {
  Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr), &std::free);
  if (!geometry) return false;
  Reply<xcb_translate_coordinates_reply_t> at(
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr), &std::free);
  if (!at) return false;
  out.x = at->dst_x;
  out.y = at->dst_y;
  out.width = geometry->width;
  out.height = geometry->height;
  return geometry->width >= 1 && geometry->height >= 1;
}

// Compared with a window's class name in locate_front_window, so that windows of another process
// of this same program are passed over, which the process id alone would not catch.
std::string own_bundle_id() {
  return core::env_get("KEELWORK_BUNDLE_ID").value_or("com.halvard.keelwork");
}

// Whether a compositing manager redirects the windows of this screen.
bool compositing(xcb_connection_t* c, int screen_number) {
  // A compositing manager announces itself by owning a selection named after its screen,
  // _NET_WM_CM_S0 for screen 0. An owner is therefore enough to know that one is running.
  const xcb_atom_t selection = intern_atom(c, "_NET_WM_CM_S" + std::to_string(screen_number));
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr), &std::free);
  return owner && owner->owner != XCB_NONE;
}

// A rectangle that includes its left and top edges and excludes its right and bottom ones.
// Neighbours that only touch do not meet: 0 to 100 and 100 to 200 fail the test because 100 < 100
// is false.
struct Area {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool meets(const Area& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
};

// Whether a window above `target`'s top-level shows over `area` (root
// coordinates): a mapped InputOutput sibling higher in the stacking order
// whose frame, or the bounding shape it is cut to, meets the area.
bool covered(xcb_connection_t* c, xcb_window_t root, xcb_window_t target, const Area& area) {
  // Stacking order exists only among siblings, so the comparison is made between children of the
  // root, not with the client window itself.
  const xcb_window_t top = top_level_of(c, root, target);
  if (top == XCB_NONE) return false;
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr), &std::free);
  if (!tree) return false;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int n = xcb_query_tree_children_length(tree.get());
  int at = 0;
  while (at < n && children[at] != top) ++at;
  // This reply is cached by the connection and belongs to it, so it must not be freed like the
  // others.
  const xcb_query_extension_reply_t* shape = xcb_get_extension_data(c, &xcb_shape_id);
  const bool has_shape = shape && shape->present;
  // Bottom to top: the siblings after the target's top-level lie above it.
  for (int i = at + 1; i < n; ++i) {
    const xcb_window_t w = children[i];
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr), &std::free);
    // Input-only windows are skipped because they have no pixels and so can hide nothing.
    if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE || attrs->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr), &std::free);
    if (!g) continue;
    const int border = g->border_width;
    // The position is the outer corner of the border while the size excludes it, so the border is
    // added twice: x 10, width 100 and border 2 span 10 to 114.
    const Area frame{g->x, g->y, g->x + g->width + 2 * border, g->y + g->height + 2 * border};
    if (!frame.meets(area)) continue;
    if (has_shape) {
      Reply<xcb_shape_query_extents_reply_t> extents(
          xcb_shape_query_extents_reply(c, xcb_shape_query_extents(c, w), nullptr), &std::free);
      // An unshaped window fills its whole frame, so the frame test above already decides it. Only
      // a shaped one needs its rectangles, since its frame may meet the area where the window
      // itself is cut away.
      if (extents && extents->bounding_shaped) {
        Reply<xcb_shape_get_rectangles_reply_t> rects(
            xcb_shape_get_rectangles_reply(c, xcb_shape_get_rectangles(c, w, XCB_SHAPE_SK_BOUNDING), nullptr),
            &std::free);
        if (!rects) continue;
        const xcb_rectangle_t* r = xcb_shape_get_rectangles_rectangles(rects.get());
        bool meets = false;
        // Shape rectangles are relative to the window's inside corner.
        const int ox = g->x + border, oy = g->y + border;
        // With the window at 100, border 1 and a rectangle at 0 of width 50, the tested span is
        // 101 to 151. One meeting rectangle is enough to stop.
        for (int k = 0; k < xcb_shape_get_rectangles_rectangles_length(rects.get()) && !meets; ++k) {
          meets = Area{ox + r[k].x, oy + r[k].y, ox + r[k].x + r[k].width, oy + r[k].y + r[k].height}.meets(area);
        }
        if (!meets) continue;
      }
    }
    return true;
  }
  return false;
}

// libcanberra and the five libraries it brings are opened by the first
// capture sound, not at every start.
struct CanberraLibrary {
  using Create = int(ca_context**);
  using Play = int(ca_context*, uint32_t, ...);
  using Destroy = int(ca_context*);
  Create* create;
  Play* play;
  Destroy* destroy;
};
// The play function's NULL-sentinel attribute is no part of its type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
static_assert(std::is_same_v<CanberraLibrary::Create*, decltype(&ca_context_create)> &&
              std::is_same_v<CanberraLibrary::Play*, decltype(&ca_context_play)> &&
              std::is_same_v<CanberraLibrary::Destroy*, decltype(&ca_context_destroy)>);
#pragma GCC diagnostic pop

// nullptr when the library cannot be opened: captures are then silent.
const CanberraLibrary* canberra_library() {
  // The library is static because the function pointers kept below stay usable only while it is
  // loaded.
  static core::LazyLibrary library("libcanberra.so.0");
  // Runs once, whichever thread comes first, and remembers a failure too, so the message is
  // printed a single time.
  static const std::optional<CanberraLibrary> loaded = []() -> std::optional<CanberraLibrary> {
    CanberraLibrary f{library.function<CanberraLibrary::Create>("ca_context_create"),
                      library.function<CanberraLibrary::Play>("ca_context_play"),
                      library.function<CanberraLibrary::Destroy>("ca_context_destroy")};
    // One missing function makes the whole set unusable, so callers need to test only the returned
    // pointer.
    if (f.create && f.play && f.destroy) return f;
    std::fprintf(stderr, "[appshot] %s; captures are silent\n", library.error().value_or("").c_str());
    return std::nullopt;
  }();
  return loaded ? &*loaded : nullptr;
}

// Pixels per point of the display's windows: GDK_SCALE, else the desktop's
// own setting, as the toolkit read them; 1 once the loop has ended.
int window_scale(const MainThread& main) {
  // GDK may be used only on the main thread, so the question is carried there. The starting value
  // of 1 stands if the task does not run or there is no screen, and the final check keeps callers
  // from dividing by zero.
  int scale = 1;
  if (!main.post) return scale;
  (void)main.run([&scale] {
    GdkScreen* screen = gdk_screen_get_default();
    if (GdkWindow* root = screen ? gdk_screen_get_root_window(screen) : nullptr) scale = gdk_window_get_scale_factor(root);
  });
  return scale >= 1 ? scale : 1;
}

// Only the sound context is kept and changed between calls, under its mutex. The main-thread
// handle and the reader path are set once, in the constructor.
class X11AppshotDesktop final : public AppshotDesktop {
 public:
  X11AppshotDesktop(MainThread main, std::optional<std::filesystem::path> reader)
      : main_(std::move(main)), reader_(std::move(reader)) {}
  ~X11AppshotDesktop() override {
    std::lock_guard lock(sound_mutex_);
    // The library pointer needs no check: a context exists only if the library was loaded to
    // create it.
    if (sound_) canberra_library()->destroy(sound_);
  }

  // A `pid` of zero or less asks for the frontmost window of another program, a positive one for
  // that program's topmost window. An empty optional means there is no suitable window, including
  // when the answer would be this program itself; an error means the question could not be
  // settled.
  core::Result<std::optional<AppshotWindow>> locate_front_window(std::int32_t pid) override {
    auto x = open_xcb();
    WENDLE_TRY(x);
    xcb_connection_t* c = (*x)->c;
    const xcb_window_t root = (*x)->screen->root;
    xcb_window_t window = XCB_NONE;
    std::uint32_t owner = 0;
    const auto own = static_cast<std::uint32_t>(::getpid());
    if (pid <= 0) {
      window = frontmost_foreign_window(c, root, own);
      if (window == XCB_NONE) return std::optional<AppshotWindow>();
      owner = window_process(c, window);
      // Only a client of another machine has no process here: the server
      // knows the process of every local one.
      if (owner == 0) {
        return core::fail("The window \"{}\" (0x{:x}) names no process: its program runs on another machine, "
                          "or the X server cannot say which it is",
                          read_window_title(c, window).value_or(""), window);
      }
    } else {
      const auto clients = clients_top_first(c, root);
      for (xcb_window_t w : clients) {
        // The list runs from the top down, so the first match is the program's uppermost visible
        // window.
        if (window_process(c, w) == static_cast<std::uint32_t>(pid) && viewable(c, w)) {
          window = w;
          break;
        }
      }
      // Only minimised windows: the program is there, and the capture says
      // why its window cannot be had.
      for (auto it = clients.begin(); window == XCB_NONE && it != clients.end(); ++it) {
        if (window_process(c, *it) == static_cast<std::uint32_t>(pid) && minimised(c, *it)) window = *it;
      }
      if (window == XCB_NONE) return std::optional<AppshotWindow>();
      owner = static_cast<std::uint32_t>(pid);
    }
    if (owner == own) return std::optional<AppshotWindow>();

    AppshotWindow out;
    out.pid = static_cast<std::int32_t>(owner);
    out.window_id = window;
    out.window_title = read_window_title(c, window).value_or("");
    const auto wm_class = read_wm_class(c, window);
    // A window without a class name leaves the bundle id unset, and the comparison with our own id
    // is then skipped.
    if (wm_class && !wm_class->class_name.empty()) out.bundle_id = wm_class->class_name;
    if (out.bundle_id && *out.bundle_id == own_bundle_id()) return std::optional<AppshotWindow>();
    const std::string process = owner ? process_name(owner) : std::string();
    // The process name comes first, the window's class name stands in for it, and the name stays
    // empty if neither is known.
    out.app_name = !process.empty() ? process : wm_class ? wm_class->class_name : std::string();
    if (!frame_of(c, root, window, out)) return std::optional<AppshotWindow>();
    // X reports pixels while the result is in points: at scale 2, an 800 x 600 window at (100, 50)
    // becomes 400 x 300 at (50, 25).
    const double scale = window_scale(main_);
    out.x /= scale;
    out.y /= scale;
    out.width /= scale;
    out.height /= scale;
    return std::optional<AppshotWindow>(std::move(out));
  }

  using AppshotDesktop::capture_window;
  // Tries the window's own pixels first, which needs a compositing manager, and otherwise copies
  // its area from the root window. Any failure of the first way falls through to the second, whose
  // stricter checks then decide.
  core::Result<WindowPicture> capture_window(const AppshotWindow& window, const std::string& png_path,
                                             const CardReady& card_ready) override {
    WindowPicture picture;
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> guard(c, &xcb_disconnect);
    if (xcb_connection_has_error(c)) return core::fail("Cannot connect to the X display");
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    const xcb_screen_t* screen = it.data;
    const auto w = static_cast<xcb_window_t>(window.window_id);
    // The caller's frame is in points and may be out of date. This copy is measured afresh in
    // pixels, and the clipping below must use it and not `window`.
    AppshotWindow now = window;
    if (!frame_of(c, screen->root, w, now)) return core::fail("the window is gone");
    if (minimised(c, w)) {
      return core::fail("{}'s window is minimised, and a minimised window cannot be captured: restore it first",
                        window.app_name.empty() ? std::string("the program") : window.app_name);
    }

    // A redirected window keeps its own pixels even where others cover it.
    if (compositing(c, screen_number)) {
      Reply<xcb_get_window_attributes_reply_t> attrs(
          xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr), &std::free);
      Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr), &std::free);
      // The compositing manager redirects the root's children, so the pixmap to ask for is that of
      // the top-level frame, not of the client inside it.
      const xcb_window_t top = top_level_of(c, screen->root, w);
      if (attrs && geometry && top != XCB_NONE) {
        const xcb_pixmap_t pixmap = xcb_generate_id(c);
        // The checked form reports a refusal here, for instance for a window that is not
        // redirected, so that the capture can go on to the root copy.
        xcb_generic_error_t* error = xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, top, pixmap));
        if (!error) {
          // Finds the client within its frame, so that decorations are left out: a client at (4,
          // 28) is cut from that point at its own width and height.
          Reply<xcb_translate_coordinates_reply_t> at(
              xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, top, 0, 0), nullptr), &std::free);
          Reply<xcb_get_window_attributes_reply_t> top_attrs(
              xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, top), nullptr), &std::free);
          Reply<xcb_get_geometry_reply_t> top_geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, top), nullptr),
                                                       &std::free);
          core::Status done = core::fail("the window is gone");
          if (at && top_attrs && top_geometry) {
            done = write_x11_image(c, screen, pixmap, top_geometry->depth, top_attrs->visual, at->dst_x, at->dst_y,
                                   geometry->width, geometry->height, png_path, "png", &picture.card_jpeg,
                                   card_ready);
          }
          // Freed whether or not the picture was written, as the name keeps the pixmap alive in
          // the server.
          xcb_free_pixmap(c, pixmap);
          if (done) return picture;
        }
        // The error is ours to free. After an accepted request it is null, which free ignores.
        std::free(error);
      }
    }
    // The window's area of the root, clipped to the screen.
    const int x0 = std::max(0, static_cast<int>(now.x));
    const int y0 = std::max(0, static_cast<int>(now.y));
    const int x1 = std::min<int>(screen->width_in_pixels, static_cast<int>(now.x + now.width));
    const int y1 = std::min<int>(screen->height_in_pixels, static_cast<int>(now.y + now.height));
    // Clipping can leave nothing, as for a window moved wholly off the screen, and a picture needs
    // at least one pixel each way.
    if (x1 <= x0 || y1 <= y0) return core::fail("the window lies outside the screen");
    // The root holds only what shows: over a covered window that is another
    // window's pixels, never to be handed over as this one's.
    if (covered(c, screen->root, w, Area{x0, y0, x1, y1})) {
      return core::fail("the window is covered by another window, and without a compositing manager its own "
                        "pixels cannot be read");
    }
    WENDLE_TRY(write_x11_image(c, screen, screen->root, screen->root_depth, screen->root_visual, x0, y0, x1 - x0,
                               y1 - y0, png_path, "png", &picture.card_jpeg, card_ready));
    return picture;
  }

  // The context is created by the first sound and kept for later ones. The lock covers both steps,
  // so two simultaneous calls cannot each create one.
  void play_capture_sound() override {
    std::lock_guard lock(sound_mutex_);
    const CanberraLibrary* canberra = canberra_library();
    if (!canberra) return;
    if (!sound_ && canberra->create(&sound_) != CA_SUCCESS) {
      // Back to null after a failure, so the next capture tries again and the destructor has
      // nothing to destroy.
      sound_ = nullptr;
      return;
    }
    (void)canberra->play(sound_, 0, CA_PROP_EVENT_ID, "screen-capture", CA_PROP_EVENT_DESCRIPTION, "Appshot", nullptr);
  }

  bool reduce_motion() override {
    // The schema and the key are looked up first because GSettings aborts the program on an
    // unknown one. Where either is missing, motion is not reduced.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return false;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (!schema) return false;
    const bool has = g_settings_schema_has_key(schema, "enable-animations");
    g_settings_schema_unref(schema);
    if (!has) return false;
    GSettings* settings = g_settings_new("org.gnome.desktop.interface");
    const bool animations = g_settings_get_boolean(settings, "enable-animations");
    g_object_unref(settings);
    return !animations;
  }

  bool overlay_transparency() override {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    // The result is taken before the disconnect, and a display that cannot be reached counts as
    // having no transparency. The connection is released in both cases.
    const bool composited = !xcb_connection_has_error(c) && compositing(c, screen_number);
    xcb_disconnect(c);
    return composited;
  }

  // Runs the reader as a child process and turns its outcome into text or an error. The flag
  // beside the text is true only when the reader exits with 0; text that came with a timeout or
  // exit code 3 carries false.
  core::Result<AccessibilityText> accessibility_text(std::int32_t pid,
                                                     const std::optional<std::string>& window_title) override {
    if (pid <= 0) return AccessibilityText{};
    // Either address is enough to go on. With neither set, the call fails at once without starting
    // a child.
    if (!core::env_get_nonempty("DBUS_SESSION_BUS_ADDRESS") && !core::env_get_nonempty("AT_SPI_BUS_ADDRESS")) {
      return core::fail("the accessibility bus is not available");
    }
    if (!reader_) return core::fail("the accessibility reader ax-window-text is not installed");
    std::vector<std::string> args{"--pid", std::to_string(pid), "--within", std::to_string(kAxReadWithinMs)};
    if (window_title) {
      args.push_back("--title");
      args.push_back(*window_title);
    }
    core::RunOptions run;
    run.limit = kAxReadLimit;
    run.poll = std::chrono::milliseconds(5);
    run.end_at_worker_stop = true;
    auto out = core::run_to_completion(reader_->string(), args, run);
    if (!out) return core::fail("cannot run the accessibility reader: {}", out.error());
    // A reader killed while writing can leave half a character at the end, so the bytes are not
    // assumed to be valid UTF-8.
    std::string text = core::utf8_lossy(out->stdout_text);
    // Killed at the limit: what it read by then, if anything.
    if (out->timed_out) return AccessibilityText{std::move(text), false};
    if (out->status.exited() && out->status.code() == 0) return AccessibilityText{std::move(text), true};
    if (out->status.exited() && out->status.code() == 3) return AccessibilityText{std::move(text), false};
    // Exit code 4 gives the same message as the missing addresses above, so a caller sees one
    // error for both.
    if (out->status.exited() && out->status.code() == 4) return core::fail("the accessibility bus is not available");
    const std::string_view err = core::trim_unicode_whitespace(out->stderr_text);
    // The reader's own words are passed as an argument, so that braces in them are not taken for
    // format fields.
    if (!err.empty()) return core::fail("{}", core::utf8_lossy(err));
    return core::fail("ax-window-text exited with {}", out->status.describe());
  }

  bool messages_follow_shell_language() const override { return true; }

  // Our OCR program is the recognition on Linux; there is no second one.
  core::Result<std::string> system_ocr_text(const std::string&) override { return std::string(); }

 private:
  MainThread main_;
  // May be empty; then only accessibility_text fails and the rest of the class works as usual.
  std::optional<std::filesystem::path> reader_;
  std::mutex sound_mutex_;
  ca_context* sound_ = nullptr;
};

// Both Super keys from XInput2 raw key events on the root window, read on
// the main context.
class Xi2AppshotHotkey final : public AppshotHotkeyTap {
 public:
  std::string_view key_name() const override { return "Super"; }
  ~Xi2AppshotHotkey() override {
    // The source goes first: its callback holds a bare pointer to this object and reads from the
    // display closed next.
    if (source_) g_source_remove(source_);
    if (display_) XCloseDisplay(display_);
  }

  // Members that mark the watcher as installed are set only after every check has passed, so a
  // failed call closes its display and can be repeated. A second call after a success returns ok
  // and keeps the first callback.
  core::Status install(std::function<void(bool)> on_change) override {
    if (display_) return core::ok();
    Display* d = XOpenDisplay(nullptr);
    if (!d) return core::fail("cannot open the X display");
    int event = 0, error = 0;
    // The opcode is kept because it is what later tells this extension's events from others.
    if (!XQueryExtension(d, "XInputExtension", &opcode_, &event, &error)) {
      XCloseDisplay(d);
      return core::fail("the X server has no XInput extension");
    }
    int major = 2, minor = 0;
    // A client must announce the XInput 2 version it speaks before it uses the extension's other
    // requests.
    if (XIQueryVersion(d, &major, &minor) != Success) {
      XCloseDisplay(d);
      return core::fail("the X server has no XInput 2");
    }
    left_ = XKeysymToKeycode(d, XK_Super_L);
    right_ = XKeysymToKeycode(d, XK_Super_R);
    // Keycode 0 means the keyboard map has no such key. Both are required, since the callback
    // reports true only while the two are held.
    if (left_ == 0 || right_ == 0) {
      XCloseDisplay(d);
      return core::fail("the keyboard map has no left and right Super keys");
    }
    unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask_bits, XI_RawKeyPress);
    XISetMask(mask_bits, XI_RawKeyRelease);
    // Listening to master devices reports a key press once; with the physical devices included as
    // well, it would arrive again from the keyboard itself.
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof mask_bits), mask_bits};
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    // Xlib only buffers the request. The main loop waits for incoming data, so an unsent selection
    // would leave it waiting for events the server was never asked for.
    XFlush(d);
    display_ = d;
    on_change_ = std::move(on_change);
    // The callback receives `this`, so the object must stay at its address until the source is
    // removed in the destructor.
    source_ = g_unix_fd_add(ConnectionNumber(d), G_IO_IN, &Xi2AppshotHotkey::readable, this);
    return core::ok();
  }

 private:
  static gboolean readable(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<Xi2AppshotHotkey*>(data);
    // Drains the queue completely: Xlib may read several events from the socket at once, and those
    // left in its queue would not make the descriptor readable again.
    while (XPending(self->display_)) {
      XEvent ev;
      XNextEvent(self->display_, &ev);
      XGenericEventCookie* cookie = &ev.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != self->opcode_) continue;
      // The event's data must be fetched separately, and each successful fetch needs the matching
      // XFreeEventData below.
      if (!XGetEventData(self->display_, cookie)) continue;
      const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
      const bool down = cookie->evtype == XI_RawKeyPress;
      bool changed = false;
      // Only a real change of state counts, so a repeated press of a key already held reports
      // nothing.
      if (raw->detail == self->left_ && self->left_down_ != down) {
        self->left_down_ = down;
        changed = true;
      } else if (raw->detail == self->right_ && self->right_down_ != down) {
        self->right_down_ = down;
        changed = true;
      }
      XFreeEventData(self->display_, cookie);
      // Called for each change of either key, not only when the pair changes: left down gives
      // false, right down gives true, left up gives false again. The event data is already freed
      // here, so only the stored state is used.
      if (changed && self->on_change_) self->on_change_(self->left_down_ && self->right_down_);
    }
    return G_SOURCE_CONTINUE;
  }

  Display* display_ = nullptr;
  int opcode_ = 0;
  KeyCode left_ = 0, right_ = 0;
  bool left_down_ = false, right_down_ = false;
  guint source_ = 0;
  std::function<void(bool)> on_change_;
};

}  // namespace

std::unique_ptr<AppshotDesktop> make_x11_appshot_desktop(MainThread main,
                                                         std::optional<std::filesystem::path> reader) {
  // A reader given by the caller wins, and the bundled one is looked for only without it.
  return std::make_unique<X11AppshotDesktop>(std::move(main), reader ? std::move(reader) : bundled_reader());
}
std::unique_ptr<AppshotHotkeyTap> make_xi2_appshot_hotkey() { return std::make_unique<Xi2AppshotHotkey>(); }

}  // namespace platform::linux_gtk
