// The simulated windows: what each window call does to the recorded state
// of its window, and the page loads and close requests a test plays.
#include "platform/sim/sim_application.h"

#include "platform/shared/window_handle.h"

namespace platform::sim {

namespace {

// Turns a description into the arguments recorded for create_window. The page-load handler is a
// function and is left out.
nlohmann::json to_json(const WindowDescription& d) {
  nlohmann::json j{{"label", d.label},
                   {"url", d.url},
                   {"title", d.title},
                   {"size", {d.size.width, d.size.height}},
                   {"visible", d.visible},
                   {"decorations", d.decorations},
                   {"resizable", d.resizable},
                   {"transparent", d.transparent},
                   {"alwaysOnTop", d.always_on_top},
                   {"skipTaskbar", d.skip_taskbar},
                   {"focus", d.focus}};
  // Absent optionals are written as null, so the key is there either way: a minimum size of 300 by
  // 200 gives [300,200], none gives null.
  j["minSize"] = d.min_size ? nlohmann::json{d.min_size->width, d.min_size->height} : nlohmann::json();
  j["position"] = d.position ? nlohmann::json{d.position->x, d.position->y} : nlohmann::json();
  j["backgroundColor"] = d.background_color ? nlohmann::json{d.background_color->red, d.background_color->green,
                                                             d.background_color->blue, d.background_color->alpha}
                                            : nlohmann::json();
  j["dragDrop"] = d.drag_drop;
  return j;
}

// What each window call does on the main thread; the shared handle carries
// it there and answers for a window that is gone.
class SimWindow final : public shared::WindowHandle<SimApplication, SimWindowState> {
 public:
  using WindowHandle::WindowHandle;

 protected:
  // A null result tells the handle that no window has this label any more.
  SimWindowState* find_on_main(SimApplication& app) override { return app.window_state_on_main(label()); }

  core::Status show_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "show", {}, [](SimWindowState& s) -> core::Status {
      s.visible = true;
      return core::ok();
    });
  }
  core::Status hide_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "hide", {}, [](SimWindowState& s) -> core::Status {
      // A hidden window cannot keep focus. Showing it again does not give focus back; that takes a
      // separate focus call.
      s.visible = false;
      s.focused = false;
      return core::ok();
    });
  }
  core::Status minimise_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "minimise", {}, [](SimWindowState& s) -> core::Status {
      // The visible flag stays untouched, so unminimise brings the window back as shown or hidden
      // as it was before.
      s.minimised = true;
      s.focused = false;
      return core::ok();
    });
  }
  core::Status unminimise_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "unminimise", {}, [](SimWindowState& s) -> core::Status {
      s.minimised = false;
      return core::ok();
    });
  }
  // Focus moves away from every other window.
  core::Status focus_on_main(SimApplication& app, SimWindowState& w) override {
    auto status = app.apply_op(w, "focus", {}, [](SimWindowState& s) -> core::Status {
      s.focused = true;
      return core::ok();
    });
    // When focusing fails, the other windows keep their focus state, so a refused call changes
    // nothing on them.
    if (!status) return status;
    // The labels come as a copy, so the list stays valid whatever the blur calls do. Their results
    // are dropped: a blur that fails does not turn a focus that worked into an error.
    for (const auto& other : app.window_labels()) {
      if (other == label()) continue;
      (void)app.window_op(other, "blur", {}, [](SimWindowState& s) -> core::Status {
        s.focused = false;
        return core::ok();
      });
    }
    return core::ok();
  }
  core::Result<bool> is_visible_on_main(SimApplication& app, SimWindowState& w) override {
    // As on the desktop: a minimised window is not visible.
    return app.apply_op(w, "is_visible", {}, [](SimWindowState& s) -> core::Result<bool> {
      // Visible and minimised together answer false, and after unminimise the same window answers
      // true without another show.
      return s.visible && !s.minimised;
    });
  }
  core::Result<bool> is_minimised_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "is_minimised", {}, [](SimWindowState& s) -> core::Result<bool> { return s.minimised; });
  }
  core::Result<bool> is_focused_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "is_focused", {}, [](SimWindowState& s) -> core::Result<bool> { return s.focused; });
  }
  // The state is left unnamed because close_window goes by label and may erase that very entry; a
  // reference to it must not be used after the call.
  core::Status close_on_main(SimApplication& app, SimWindowState&, bool ask) override {
    return app.close_window(label(), ask);
  }
  core::Status set_position_on_main(SimApplication& app, SimWindowState& w, Point p) override {
    return app.apply_op(w, "set_position", {p.x, p.y}, [p](SimWindowState& s) -> core::Status {
      // Moves only the origin and keeps the size; set_size does the reverse, so the two can be
      // called in either order.
      s.frame.origin = p;
      return core::ok();
    });
  }
  core::Status set_size_on_main(SimApplication& app, SimWindowState& w, Size size) override {
    return app.apply_op(w, "set_size", {size.width, size.height}, [size](SimWindowState& s) -> core::Status {
      s.frame.size = size;
      return core::ok();
    });
  }
  core::Result<Rect> frame_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "frame", {}, [](SimWindowState& s) -> core::Result<Rect> { return s.frame; });
  }
  core::Status set_ignore_mouse_on_main(SimApplication& app, SimWindowState& w, bool ignore) override {
    return app.apply_op(w, "set_ignore_mouse", ignore, [ignore](SimWindowState& s) -> core::Status {
      s.ignore_mouse = ignore;
      return core::ok();
    });
  }
  core::Status raise_overlay_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "raise_overlay", {}, [](SimWindowState& s) -> core::Status {
      // Kept apart from the description's always_on_top flag; details_on_main joins the two.
      s.overlay_raised = true;
      return core::ok();
    });
  }
  core::Status set_painted_area_on_main(SimApplication& app, SimWindowState& w,
                                        std::optional<std::vector<Rect>> area) override {
    // Null stands for the whole window and an empty array for nothing painted, so the two cases
    // stay distinct. One rectangle at 10,20 sized 30 by 40 becomes [[10,20,30,40]].
    nlohmann::json args;
    if (area) {
      args = nlohmann::json::array();
      for (const auto& r : *area) args.push_back({r.origin.x, r.origin.y, r.size.width, r.size.height});
    }
    // The arguments are built before this call because the closure moves the list out of area.
    return app.apply_op(w, "set_painted_area", args, [&area](SimWindowState& s) -> core::Status {
      s.painted_area = std::move(area);
      return core::ok();
    });
  }
  core::Status navigate_on_main(SimApplication& app, SimWindowState&, std::string url) override {
    return app.navigate_window(label(), url);
  }
  core::Status reload_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "reload", {}, [](SimWindowState& s) -> core::Status {
      // Loads nothing: a test reads the count to see that a reload was asked for. Clearing
      // page_released undoes an earlier release_page.
      ++s.reloads;
      s.page_released = false;
      return core::ok();
    });
  }
  core::Status release_page_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "release_page", {}, [](SimWindowState& s) -> core::Status {
      // Only the flag changes; the address and the collected scripts remain, as the window itself
      // stays.
      s.page_released = true;
      return core::ok();
    });
  }
  core::Result<std::string> url_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "url", {}, [](SimWindowState& s) -> core::Result<std::string> { return s.url; });
  }
  core::Status evaluate_script_on_main(SimApplication& app, SimWindowState& w, std::string_view script) override {
    return app.apply_op(w, "evaluate_script", script, [script](SimWindowState& s) -> core::Status {
      // The script is stored, not run. The view belongs to the caller, so the list takes its own
      // copy of the text.
      s.scripts.emplace_back(script);
      return core::ok();
    });
  }
  core::Status emit_on_main(SimApplication& app, SimWindowState&, std::string_view event,
                            const core::JsonValue& payload) override {
    return app.emit_to(label(), event, payload);
  }
  // The simulated frame has no border: outer and inner are the same.
  core::Result<WindowDetails> details_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "details", {}, [](SimWindowState& s) -> core::Result<WindowDetails> {
      // Fields not set below keep their defaults from WindowDetails, such as a scale factor of
      // 1.0, the "light" theme and fullscreen false.
      WindowDetails d;
      d.title = s.description.title;
      d.inner = s.frame;
      d.outer = s.frame;
      d.maximised = s.maximised;
      d.decorated = s.description.decorations;
      d.resizable = s.description.resizable;
      // Follows resizable, matching toggle_maximise_on_main, which leaves a window of fixed size
      // alone.
      d.maximisable = s.description.resizable;
      // A window made without always_on_top still reports true once raise_overlay has been called
      // on it.
      d.always_on_top = s.description.always_on_top || s.overlay_raised;
      return d;
    });
  }
  core::Status toggle_maximise_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "toggle_maximise", {}, [](SimWindowState& s) -> core::Status {
      // A window of fixed size still answers ok, only without a change. The frame is not touched
      // in either case, so frame and details report the same rectangle before and after.
      if (s.description.resizable) s.maximised = !s.maximised;
      return core::ok();
    });
  }
  core::Status toggle_devtools_on_main(SimApplication& app, SimWindowState& w) override {
    return app.apply_op(w, "toggle_devtools", {}, [](SimWindowState& s) -> core::Status {
      s.devtools_open = !s.devtools_open;
      return core::ok();
    });
  }
};

}  // namespace

// Adds a window to the map and to the order list, then reports its first page. The call is
// recorded before the checks, so refused attempts show up in the record too. A scripted failure
// wins over an invalid label, and that over a duplicate one; none of the three leaves a window
// behind.
core::Result<std::shared_ptr<Window>> SimApplication::create_window(const WindowDescription& description) {
  record("app", "create_window", to_json(description));
  if (auto failure = scripted_failure("create_window", description.label)) return core::fail(*failure);
  if (!is_valid_window_label(description.label)) return core::fail("invalid window label: {}", description.label);
  {
    // The duplicate check and the insertion share one lock, so two calls with the same label
    // cannot both succeed.
    std::lock_guard lock(state_mutex_);
    if (windows_.contains(description.label)) {
      return core::fail("a window with label {} already exists", description.label);
    }
    SimWindowState state;
    state.description = description;
    state.url = description.url;
    state.visible = description.visible;
    // A window created hidden takes no focus even when the description asks for it: visible false
    // with focus true gives focused false, and the other windows keep theirs.
    state.focused = description.visible && description.focus;
    // Without a position, the origin is that of a default Point.
    state.frame = Rect{description.position.value_or(Point{}), description.size};
    if (state.focused) {
      // Runs before the new entry is inserted, so it clears only the windows that were there
      // already.
      for (auto& [label, other] : windows_) other.focused = false;
    }
    windows_.emplace(description.label, std::move(state));
    // The map and this list must hold the same labels; close_window removes from both under one
    // lock as well.
    window_order_.push_back(description.label);
  }
  // The window is in the map and the lock is free by now, so code reached from these two calls can
  // look it up.
  note_shell_load(description.label, description.url);
  document_committed(description.label, description.url);
  // The handle gets a weak pointer, so a caller that keeps the window does not keep the
  // application alive.
  return std::shared_ptr<Window>(std::make_shared<SimWindow>(
      description.label, std::weak_ptr(std::static_pointer_cast<SimApplication>(shared_from_this()))));
}

SimWindowState* SimApplication::window_state_on_main(std::string_view label) {
  std::lock_guard lock(state_mutex_);
  // Only the main thread removes a window, so the entry outlives the call.
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

// Makes a new handle on each call. Handles hold no state of their own: two for the same label
// reach the same entry. An unknown label gives null.
std::shared_ptr<Window> SimApplication::window(std::string_view label) {
  {
    std::lock_guard lock(state_mutex_);
    if (!windows_.contains(label)) return nullptr;
  }
  return std::make_shared<SimWindow>(std::string(label), std::static_pointer_cast<SimApplication>(shared_from_this()));
}

std::vector<std::string> SimApplication::window_labels() {
  std::lock_guard lock(state_mutex_);
  // A copy in creation order; windows made or closed later do not change it.
  return window_order_;
}

// Removes a window on the main thread, with or without asking first. An ok status does not prove
// that the window is gone, since a prevented close answers ok too; play_close_request therefore
// looks in the map afterwards.
core::Status SimApplication::close_window(const std::string& label, bool ask) {
  return run_on_main([&]() -> core::Status {
    const std::string op = ask ? "close" : "destroy";
    record(label, op, {});
    if (auto failure = scripted_failure(op, label)) return core::fail(*failure);
    {
      std::lock_guard lock(state_mutex_);
      if (!windows_.contains(label)) return core::fail("window not found: {}", label);
    }
    // Called without the lock held, because answering the request may involve calls that lock the
    // same state.
    if (ask && !handle_close_request(label)) return core::ok();
    bool was_last = false;
    {
      std::lock_guard lock(state_mutex_);
      // The window may have gone while the request was being answered. Stopping here keeps its end
      // from being reported twice.
      if (windows_.erase(label) == 0) return core::ok();
      std::erase(window_order_, label);
      // Read under the same lock as the removal, so it belongs to this window: closing one of two
      // gives false, closing the other gives true.
      was_last = windows_.empty();
    }
    document_gone(label);
    handle_window_destroyed(label, was_last);
    return core::ok();
  });
}

// Records the paths and opens none of the files, so paths that do not exist are accepted. As no
// window is involved, scripted failures are looked up under "app".
core::Status SimApplication::set_default_window_icon(const std::vector<std::filesystem::path>& png_files) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : png_files) files.push_back(f.string());
  record("app", "set_default_window_icon", {{"files", files}});
  if (auto failure = scripted_failure("set_default_window_icon", "app")) return core::fail(*failure);
  return core::ok();
}

core::Result<std::vector<Monitor>> SimApplication::monitors() {
  record("app", "monitors", {});
  if (auto failure = scripted_failure("monitors", "app")) return core::fail(*failure);
  std::lock_guard lock(state_mutex_);
  return monitors_;
}

core::Result<Point> SimApplication::pointer_position() {
  record("app", "pointer_position", {});
  if (auto failure = scripted_failure("pointer_position", "app")) return core::fail(*failure);
  std::lock_guard lock(state_mutex_);
  return pointer_;
}

// Plays one phase of a page load. The label is looked up when the closure runs, so a window closed
// in the meantime gets neither a record nor a call.
void SimApplication::play_page_load(std::string label, PageLoadPhase phase) {
  auto self = std::static_pointer_cast<SimApplication>(shared_from_this());
  (void)here_or_post([self, label = std::move(label), phase] {
    PageLoadHandler handler;
    {
      std::lock_guard lock(self->state_mutex_);
      auto it = self->windows_.find(label);
      if (it == self->windows_.end()) return;
      // Copied out so that it runs without the lock and survives even if it closes its own window,
      // which destroys the stored description.
      handler = it->second.description.on_page_load;
    }
    self->record(label, "page_load", phase == PageLoadPhase::finished ? "finished" : "started");
    if (handler) handler(std::make_shared<SimWindow>(label, self), phase);
  });
}

// True only when the window existed and is gone after the request. An unknown label and a
// prevented close both give false, as does a closure that never ran.
bool SimApplication::play_close_request(std::string label) {
  bool closed = false;
  (void)run_on_main([&] {
    {
      std::lock_guard lock(state_mutex_);
      if (!windows_.contains(label)) return;
    }
    (void)close_window(label, true);
    std::lock_guard lock(state_mutex_);
    closed = !windows_.contains(label);
  });
  return closed;
}

}  // namespace platform::sim
