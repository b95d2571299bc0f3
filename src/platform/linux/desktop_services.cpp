#include "platform/linux/desktop_services.h"

#include <gio/gio.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/fd.h"
#include "core/workers.h"
#include "platform/linux/x11_window_props.h"

namespace platform::linux_gtk {
namespace {

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::char_traits<char>::length(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

}  // namespace

std::string read_x11_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
  auto cookie = xcb_get_property(c, 0, window, name, type, 0, 1024);
  xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr);
  if (!reply) return {};
  // The value length is already counted in bytes, whatever the format.
  std::string out(static_cast<const char*>(xcb_get_property_value(reply)),
                  static_cast<std::size_t>(xcb_get_property_value_length(reply)));
  std::free(reply);
  return out;
}

namespace {

std::string property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
  return read_x11_property(c, window, name, type);
}

struct Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t active = XCB_ATOM_NONE;
  xcb_atom_t utf8 = XCB_ATOM_NONE;
  xcb_atom_t net_name = XCB_ATOM_NONE;

  core::Status open() {
    if (c) return core::ok();
    int screen_number = 0;
    c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      c = nullptr;
      return core::fail("Cannot connect to the X display");
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    root = it.data->root;
    active = intern(c, "_NET_ACTIVE_WINDOW");
    utf8 = intern(c, "UTF8_STRING");
    net_name = intern(c, "_NET_WM_NAME");
    return core::ok();
  }

  void close() {
    if (c) xcb_disconnect(c);
    c = nullptr;
  }
};

std::string process_name(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// What the activation watcher shares with its workspace. The watcher holds it
// too, so a watcher that outlasts its stop never reaches a workspace that is
// gone, nor a descriptor number closed and reused since.
struct ActivationWatch {
  explicit ActivationWatch(MainThread m) : main(std::move(m)) {}

  void wake() const {
    const uint64_t one = 1;
    ssize_t ignored = ::write(stop.get(), &one, sizeof one);
    (void)ignored;
  }

  void notify() {
    std::vector<std::function<void()>> copied;
    {
      std::lock_guard lock(mutex);
      copied = observers;
    }
    (void)main.post([copied] {
      for (const auto& o : copied) o();
    });
  }

  const MainThread main;
  std::mutex mutex;
  std::vector<std::function<void()>> observers;
  core::Workers::WorkerId worker = 0;
  // Set before the watcher starts and kept until the last holder goes.
  core::UniqueFd stop;
};

// A watcher ends as soon as it is woken; past this the workspace lets it
// end on its own (it holds what it uses).
constexpr std::chrono::milliseconds kWatcherStopLimit{5000};

class X11Workspace final : public Workspace {
 public:
  explicit X11Workspace(MainThread main) : main_(std::move(main)) {}

  ~X11Workspace() override {
    core::Workers::WorkerId watcher = 0;
    {
      std::lock_guard lock(activation_->mutex);
      watcher = activation_->worker;
    }
    if (watcher != 0) {
      activation_->wake();
      if (!core::workers().join(watcher, kWatcherStopLimit))
        std::fprintf(stderr, "x11-activation: the watcher did not end; it is left to end on its own\n");
    }
    std::lock_guard lock(query_mutex_);
    query_.close();
  }

  core::Result<std::optional<RunningApplication>> frontmost_application() override {
    std::lock_guard lock(query_mutex_);
    WENDLE_TRY(query_.open());
    // The window manager's active window, else (no window manager) the
    // window with the input focus: the same window an appshot captures.
    const xcb_window_t window = frontmost_client_window(query_.c, query_.root);
    if (xcb_connection_has_error(query_.c)) {
      query_.close();
      return core::fail("Lost the connection to the X display");
    }
    if (window == XCB_NONE) return std::optional<RunningApplication>{};

    RunningApplication app;
    const bool declares_pid =
        read_cardinal(query_.c, window, intern_atom(query_.c, "_NET_WM_PID"), XCB_ATOM_CARDINAL).has_value();
    // WM_CLASS holds the instance name and the class name, each NUL-ended;
    // the class name is the closest thing to an application identifier.
    const std::string wm_class = property(query_.c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    const auto nul = wm_class.find('\0');
    if (nul != std::string::npos && nul + 1 < wm_class.size()) {
      std::string cls = wm_class.substr(nul + 1);
      if (auto end = cls.find('\0'); end != std::string::npos) cls.resize(end);
      if (!cls.empty()) app.bundle_id = cls;
    }
    // A window manager's own window (or one gone meanwhile) names no
    // program: no application is in front.
    if (!declares_pid && !app.bundle_id) return std::optional<RunningApplication>{};
    // Many X11 programs set no _NET_WM_PID; the X server knows a local
    // client's process all the same.
    app.pid = static_cast<int>(window_process(query_.c, window));
    if (app.pid > 0) app.name = process_name(app.pid);
    if (app.name.empty() && app.bundle_id) app.name = *app.bundle_id;
    return std::optional<RunningApplication>{std::move(app)};
  }

  core::Status observe_power_off(std::function<void()> observer) override {
    core::Status result;
    auto ran = main_.run([&] { result = subscribe_power_off(std::move(observer)); });
    if (!ran) return ran;
    return result;
  }

  core::Status observe_activation(std::function<void()> observer) override {
    std::lock_guard lock(activation_->mutex);
    activation_->observers.push_back(std::move(observer));
    if (activation_->worker != 0) return core::ok();
    auto started = start_watcher();
    if (!started) {
      activation_->observers.pop_back();
      return std::unexpected(std::move(started.error()));
    }
    activation_->worker = *started;
    return core::ok();
  }

 private:
  struct PowerOff {
    MainThread main;
    std::vector<std::function<void()>> observers;
  };
  static std::vector<PowerOff*>& kept_power_offs() {
    static auto* kept = new std::vector<PowerOff*>;
    return *kept;
  }

  // The system bus is reached without blocking the main thread; observers
  // registered meanwhile hear the signal once the subscription stands.
  core::Status subscribe_power_off(std::function<void()> observer) {
    if (!power_off_) {
      // Lives as long as the process, like the subscription, also once this
      // workspace is gone (the bus may never take it): listed where the
      // process keeps it.
      power_off_ = new PowerOff{main_, {}};
      kept_power_offs().push_back(power_off_);
      g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, &X11Workspace::on_system_bus, power_off_);
    }
    power_off_->observers.push_back(std::move(observer));
    return core::ok();
  }

  static void on_system_bus(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
      // No system bus (a container, a bare session): shutdown cannot be
      // watched and the power-off flag simply never turns on. That is no
      // fault of the shell, so it is one quiet note per process.
      static std::atomic<bool> noted{false};
      if (!noted.exchange(true)) {
        std::fprintf(stderr, "power-off observer: no system bus, shutdown is not watched (%s)\n",
                     error && error->message ? error->message : "unknown error");
      }
      g_clear_error(&error);
      return;
    }
    g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
          gboolean starting = FALSE;
          if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) g_variant_get(parameters, "(b)", &starting);
          if (!starting) return;
          for (auto& o : static_cast<PowerOff*>(data)->observers) o();
        },
        data, nullptr);
  }

  // Under the worker owner, so the shutdown wakes it from its wait on the
  // display and joins it before the program leaves main. Called with the
  // watch's lock held.
  core::Result<core::Workers::WorkerId> start_watcher() {
    Connection watch;
    WENDLE_TRY(watch.open());
    // The active window changes on the root; without a window manager only
    // the top-level windows hear the focus move, so each one is watched,
    // new ones as they are created.
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(watch.c, watch.root, XCB_CW_EVENT_MASK, &mask);
    if (xcb_query_tree_reply_t* tree = xcb_query_tree_reply(watch.c, xcb_query_tree(watch.c, watch.root), nullptr)) {
      const xcb_window_t* children = xcb_query_tree_children(tree);
      for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) watch_focus(watch.c, children[i]);
      std::free(tree);
    }
    xcb_flush(watch.c);
    if (!activation_->stop) activation_->stop = core::UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!activation_->stop) {
      watch.close();
      return core::fail("Cannot watch activations: no event descriptor");
    }
    core::WorkerOptions options;
    options.on_stop = [state = activation_] { state->wake(); };
    auto started = core::workers().start(
        "x11-activation", [watch, state = activation_]() mutable { watch_activations(watch, *state); },
        std::move(options));
    if (!started) watch.close();
    return started;
  }

  static void watch_activations(Connection watch, ActivationWatch& state) {
    const int xfd = xcb_get_file_descriptor(watch.c);
    for (;;) {
      bool changed = false;
      while (xcb_generic_event_t* event = xcb_poll_for_event(watch.c)) {
        switch (event->response_type & 0x7f) {
          case XCB_PROPERTY_NOTIFY:
            changed |= reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == watch.active;
            break;
          case XCB_CREATE_NOTIFY: {
            const auto* created = reinterpret_cast<xcb_create_notify_event_t*>(event);
            if (created->parent == watch.root) {
              watch_focus(watch.c, created->window);
              xcb_flush(watch.c);
            }
            break;
          }
          case XCB_FOCUS_IN: {
            // Grabs (a menu, a key grab) move no focus between windows.
            const auto* focus = reinterpret_cast<xcb_focus_in_event_t*>(event);
            changed |= focus->mode == XCB_NOTIFY_MODE_NORMAL || focus->mode == XCB_NOTIFY_MODE_WHILE_GRABBED;
            break;
          }
          default:
            break;
        }
        std::free(event);
      }
      // One query for a burst of events.
      if (changed) state.notify();
      if (xcb_connection_has_error(watch.c)) break;
      pollfd fds[2] = {{xfd, POLLIN, 0}, {state.stop.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents) break;
    }
    watch.close();
  }

  static void watch_focus(xcb_connection_t* c, xcb_window_t window) {
    const uint32_t mask = XCB_EVENT_MASK_FOCUS_CHANGE;
    xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &mask);
  }

  MainThread main_;
  std::mutex query_mutex_;
  Connection query_;
  std::shared_ptr<ActivationWatch> activation_ = std::make_shared<ActivationWatch>(main_);
  PowerOff* power_off_ = nullptr;  // main thread only
};

}  // namespace

std::unique_ptr<Workspace> make_workspace(MainThread main) { return std::make_unique<X11Workspace>(std::move(main)); }

}  // namespace platform::linux_gtk
