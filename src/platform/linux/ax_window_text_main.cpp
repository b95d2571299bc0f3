// ax-window-text: the texts of one application's window through the
// accessibility bus (AT-SPI), one per line on standard output as they are
// found.
//   ax-window-text --pid <pid> --within <ms> [--title <title>]
// The window is the application's top-level one named <title>, else its
// active one. Exit status 0 when the walk went through the whole window; 3
// when it was cut short (a call the application did not answer in time, or
// <within> ms passed since the start), with what was read by then; 4 when
// the accessibility bus cannot be reached; 2 for wrong arguments.
//
// The shell runs it as a child with a hard limit, so that an application
// that has stopped answering holds no thread of the shell, and so that the
// library's connection is this program's alone: in the shell it would be
// shared with the toolkit's own accessibility, dispatched on the main loop
// while a capture thread waits on it.
#include <atspi/atspi.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr int kMaxDepth = 40;
constexpr std::size_t kMaxTexts = 5000;
// Each call's bound. The library gives an application it has just met 15 s
// for every call, so that one still starting can answer; a window being shot
// is past its start, and a caller that waits 15 s for it has lost its text.
constexpr gint kCallMs = 150;

using SteadyClock = std::chrono::steady_clock;

struct Walk {
  SteadyClock::time_point deadline;
  std::size_t texts = 0;
  bool cut = false;

  // Whether another call may be made.
  bool go_on() {
    if (!cut && SteadyClock::now() >= deadline) cut = true;
    return !cut;
  }
  // A call that waited about its whole bound went unanswered: the library
  // then answers a default value, at times without an error.
  void after(GError*& error, SteadyClock::time_point started) {
    if (SteadyClock::now() - started >= std::chrono::milliseconds(kCallMs * 3 / 4)) cut = true;
    g_clear_error(&error);
  }
  // One call to the application, `call(&error)`, timed as above.
  template <class Call>
  auto ask(Call&& call) {
    GError* error = nullptr;
    const auto started = SteadyClock::now();
    auto answer = call(&error);
    after(error, started);
    return answer;
  }
  gint child_count(AtspiAccessible* parent) {
    return ask([&](GError** error) { return atspi_accessible_get_child_count(parent, error); });
  }
  AtspiAccessible* child_at(AtspiAccessible* parent, gint i) {
    return ask([&](GError** error) { return atspi_accessible_get_child_at_index(parent, i, error); });
  }

  void add(char* text) {
    if (!text) return;
    std::string value(text);
    g_free(text);
    const auto first = value.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return;
    const auto last = value.find_last_not_of(" \t\r\n\f\v");
    value = value.substr(first, last - first + 1);
    value += '\n';
    std::fwrite(value.data(), 1, value.size(), stdout);
    ++texts;
  }

  void element(AtspiAccessible* element, int depth) {
    if (depth > kMaxDepth || texts > kMaxTexts || !go_on()) return;
    // Value, title, description: the text content, the name, the description.
    if (AtspiText* text = atspi_accessible_get_text_iface(element)) {
      const gint count = ask([&](GError** error) { return atspi_text_get_character_count(text, error); });
      if (count > 0 && go_on()) add(ask([&](GError** error) { return atspi_text_get_text(text, 0, count, error); }));
      g_object_unref(text);
    }
    if (!go_on()) return;
    add(ask([&](GError** error) { return atspi_accessible_get_name(element, error); }));
    if (!go_on()) return;
    add(ask([&](GError** error) { return atspi_accessible_get_description(element, error); }));
    if (!go_on()) return;
    const gint n = child_count(element);
    for (gint i = 0; i < n && go_on(); ++i) {
      AtspiAccessible* child = child_at(element, i);
      if (!child) continue;
      this->element(child, depth + 1);
      g_object_unref(child);
    }
  }

  // The captured window among the application's top-level windows: the one
  // with the X11 title (the target has lost the focus to window "main" when
  // its text is read, so its active state no longer marks it); without a
  // title, or when no name matches, the active one.
  AtspiAccessible* window_named(AtspiAccessible* app, const std::optional<std::string>& title, bool must_match) {
    AtspiAccessible* active = nullptr;
    const gint n = child_count(app);
    for (gint i = 0; i < n && go_on(); ++i) {
      AtspiAccessible* child = child_at(app, i);
      if (!child) continue;
      if (title) {
        char* name = ask([&](GError** error) { return atspi_accessible_get_name(child, error); });
        const bool same = name && *title == name;
        g_free(name);
        if (same) {
          if (active) g_object_unref(active);
          return child;
        }
      }
      if (!active && go_on()) {
        AtspiStateSet* states = atspi_accessible_get_state_set(child);
        const bool is_active = states && atspi_state_set_contains(states, ATSPI_STATE_ACTIVE);
        if (states) g_object_unref(states);
        if (is_active) {
          if (!title) return child;
          active = child;
          continue;
        }
      }
      g_object_unref(child);
    }
    if (must_match && active) {
      g_object_unref(active);
      return nullptr;
    }
    return active;
  }

  // A window named after the library's copy of the tree was filled reads as
  // unnamed until an event says otherwise: a miss asks the application again.
  AtspiAccessible* captured_window(AtspiAccessible* app, const std::optional<std::string>& title) {
    if (!title) return window_named(app, title, false);
    if (AtspiAccessible* named = window_named(app, title, true)) return named;
    if (!go_on()) return nullptr;
    atspi_accessible_clear_cache(app);
    return window_named(app, title, false);
  }

  // The application's root whose process is `pid`.
  AtspiAccessible* application(AtspiAccessible* desktop, guint pid) {
    const gint apps = child_count(desktop);
    for (gint i = 0; i < apps && go_on(); ++i) {
      AtspiAccessible* app = child_at(desktop, i);
      if (!app) continue;
      // The bus itself answers this, not the application.
      GError* error = nullptr;
      const guint app_pid = atspi_accessible_get_process_id(app, &error);
      g_clear_error(&error);
      if (app_pid == pid) return app;
      g_object_unref(app);
    }
    return nullptr;
  }
};

int usage() {
  std::fputs("usage: ax-window-text --pid <pid> --within <ms> [--title <title>]\n", stderr);
  return 2;
}

std::optional<long> number(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || !end || *end || end == text || value <= 0) return std::nullopt;
  return value;
}

// The bus's desktop, or null when there is no accessibility bus.
AtspiAccessible* connect_to_desktop() {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") && !std::getenv("AT_SPI_BUS_ADDRESS")) return nullptr;
  // -1: no start-up allowance for applications met just now.
  atspi_set_timeout(kCallMs, -1);
  const int status = atspi_init();  // 0 connected now, 1 connected before, 2 no bus
  if (status != 0 && status != 1) return nullptr;
  return atspi_get_desktop(0);
}

}  // namespace

int main(int argc, char** argv) {
  const auto start = SteadyClock::now();
  std::optional<long> pid, within;
  std::optional<std::string> title;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--pid") {
      pid = number(argv[i + 1]);
    } else if (flag == "--within") {
      within = number(argv[i + 1]);
    } else if (flag == "--title") {
      title = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (argc % 2 == 0 || !pid || !within) return usage();
  if (title && title->find_first_not_of(" \t\r\n\f\v") == std::string::npos) title.reset();

  AtspiAccessible* desktop = connect_to_desktop();
  if (!desktop) {
    std::fputs("the accessibility bus is not available\n", stderr);
    return 4;
  }
  Walk walk;
  walk.deadline = start + std::chrono::milliseconds(*within);
  if (AtspiAccessible* app = walk.application(desktop, static_cast<guint>(*pid))) {
    if (AtspiAccessible* window = walk.captured_window(app, title)) {
      walk.element(window, 0);
      // The library's copy may lack the window's contents (no children, or
      // unnamed ones): a window that gave no more than its own name is read
      // again from the application itself.
      if (walk.texts <= 1 && walk.go_on()) {
        atspi_accessible_clear_cache(window);
        walk.element(window, 0);
      }
      g_object_unref(window);
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  std::fflush(stdout);
  // The library's own end would still talk to the bus.
  std::_Exit(walk.cut ? 3 : 0);
}
