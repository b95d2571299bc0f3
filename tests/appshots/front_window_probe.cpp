// Which window an appshot takes on a display without a window manager, with
// the real X11 locator: this process plays the shell (its window holds the
// focus, as window "main" does once shown), and a child process shows a
// window that sets no _NET_WM_PID, as xmessage's does not. The child's
// window must be the target, with the child's process; ours never is. With a
// window manager that names our window active, ours is in front and there is
// no target. Prints "ok" and exits 0, or "FAILED: ...".
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "platform/linux/appshot_desktop_x11.h"
#include "platform/linux/x11_window_props.h"

namespace {

struct Connection {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  Connection() {
    int n = 0;
    c = xcb_connect(nullptr, &n);
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < n && it.rem; ++i) xcb_screen_next(&it);
    screen = it.data;
  }
  ~Connection() { xcb_disconnect(c); }
  void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
  void set(xcb_window_t w, xcb_atom_t name, xcb_atom_t type, std::uint8_t format, std::uint32_t n, const void* data) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, name, type, format, n, data);
  }
  // A mapped top-level window with a title and a class, and nothing else.
  xcb_window_t window(std::string_view title, std::int16_t x) {
    const xcb_window_t w = xcb_generate_id(c);
    const std::uint32_t values[] = {screen->white_pixel};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, x, 100, 300, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL, values);
    set(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(title.size()), title.data());
    set(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, 12, "xm\0Xmessage\0");
    xcb_map_window(c, w);
    sync();
    return w;
  }
};

// The child: its window, named to the parent through the pipe.
[[noreturn]] void show_pidless_window(int out) {
  Connection x;
  const xcb_window_t w = x.window("pidless", 600);
  if (::write(out, &w, sizeof w) != sizeof w) ::_exit(1);
  ::pause();
  ::_exit(0);
}

int fail(pid_t child, const std::string& why) {
  std::printf("FAILED: %s\n", why.c_str());
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return 1;
}

}  // namespace

int main() {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) show_pidless_window(pipe_fds[1]);
  xcb_window_t theirs = XCB_NONE;
  if (::read(pipe_fds[0], &theirs, sizeof theirs) != sizeof theirs) return fail(child, "the child showed no window");

  Connection x;
  const xcb_window_t ours = x.window("Tolvane", 100);
  // Above the child's, with the focus: where window "main" is after a shot.
  const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
  xcb_configure_window(x.c, ours, XCB_CONFIG_WINDOW_STACK_MODE, above);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    xcb_set_input_focus(x.c, XCB_INPUT_FOCUS_POINTER_ROOT, ours, XCB_CURRENT_TIME);
    x.sync();
    auto* focus = xcb_get_input_focus_reply(x.c, xcb_get_input_focus(x.c), nullptr);
    const bool held = focus && focus->focus == ours;
    std::free(focus);
    if (held) break;
    if (std::chrono::steady_clock::now() > deadline) return fail(child, "our window never took the focus");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  using platform::linux_gtk::window_process;
  if (window_process(x.c, theirs) != static_cast<std::uint32_t>(child)) {
    return fail(child, "the child's window without _NET_WM_PID names process " +
                           std::to_string(window_process(x.c, theirs)));
  }
  auto desktop = platform::linux_gtk::make_x11_appshot_desktop({});
  struct Case {
    const char* name;
    std::int32_t pid;
  };
  for (const Case& c : {Case{"the front window", 0}, Case{"the child's front window", child}}) {
    auto found = desktop->locate_front_window(c.pid);
    if (!found) return fail(child, std::string(c.name) + ": " + found.error().text());
    if (!*found) return fail(child, std::string(c.name) + ": none");
    if ((*found)->window_id != theirs || (*found)->pid != child || (*found)->window_title != "pidless") {
      return fail(child, std::string(c.name) + ": window " + std::to_string((*found)->window_id) + " of process " +
                             std::to_string((*found)->pid));
    }
  }
  auto mine = desktop->locate_front_window(static_cast<std::int32_t>(::getpid()));
  if (!mine || *mine) return fail(child, "our own window was given as a target");

  // A window manager's check window, naming itself, and our window active.
  const xcb_window_t check = xcb_generate_id(x.c);
  xcb_create_window(x.c, XCB_COPY_FROM_PARENT, check, x.screen->root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  const xcb_atom_t wm_check = platform::linux_gtk::intern_atom(x.c, "_NET_SUPPORTING_WM_CHECK");
  x.set(check, wm_check, XCB_ATOM_WINDOW, 32, 1, &check);
  x.set(x.screen->root, wm_check, XCB_ATOM_WINDOW, 32, 1, &check);
  x.set(x.screen->root, platform::linux_gtk::intern_atom(x.c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1, &ours);
  x.sync();
  auto front = desktop->locate_front_window(0);
  if (!front) return fail(child, "with a window manager: " + front.error().text());
  if (*front) return fail(child, "with a window manager that names ours active, the child's window was taken");

  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  std::printf("ok\n");
  return 0;
}
