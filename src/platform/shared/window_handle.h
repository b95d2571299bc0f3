#pragma once
// The window handle every backend shares: the hop to the main thread, the
// window's lookup there and the answers of a window that is gone or a loop
// that has ended are written here once, so a backend writes only what each
// call does on the main thread, and every backend keeps the same contract.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/main_thread_check.h"
#include "platform/shared/application_base.h"
#include "platform/window.h"

namespace platform::shared {

// `App` is the backend's application, `Entry` what it keeps of one window.
// Every call is carried out on the main thread (inline when made there), as
// `ApplicationBase::run_on_main` carries tasks, and answers there:
// `kLoopNotRunningError` once the loop has ended, "window not found: <label>"
// when the application has no such window, else what the backend's part
// answers. The `*_on_main` parts run only on the main thread, while the loop
// has not ended and the window exists.
template <class App, class Entry>
class WindowHandle : public Window {
  static_assert(std::is_base_of_v<ApplicationBase, App>);

 public:
  WindowHandle(std::string label, std::weak_ptr<App> app) : label_(std::move(label)), app_(std::move(app)) {}

  const std::string& label() const final { return label_; }

  core::Status show() final {
    return on_main([this](App& a, Entry& w) { return show_on_main(a, w); });
  }
  core::Status hide() final {
    return on_main([this](App& a, Entry& w) { return hide_on_main(a, w); });
  }
  core::Status minimise() final {
    return on_main([this](App& a, Entry& w) { return minimise_on_main(a, w); });
  }
  core::Status unminimise() final {
    return on_main([this](App& a, Entry& w) { return unminimise_on_main(a, w); });
  }
  core::Status focus() final {
    return on_main([this](App& a, Entry& w) { return focus_on_main(a, w); });
  }
  core::Result<bool> is_visible() final {
    return on_main([this](App& a, Entry& w) { return is_visible_on_main(a, w); });
  }
  core::Result<bool> is_minimised() final {
    return on_main([this](App& a, Entry& w) { return is_minimised_on_main(a, w); });
  }
  core::Result<bool> is_focused() final {
    return on_main([this](App& a, Entry& w) { return is_focused_on_main(a, w); });
  }
  core::Status close() final {
    return on_main([this](App& a, Entry& w) { return close_on_main(a, w, true); });
  }
  core::Status destroy() final {
    return on_main([this](App& a, Entry& w) { return close_on_main(a, w, false); });
  }
  core::Status set_position(Point position) final {
    return on_main([&](App& a, Entry& w) { return set_position_on_main(a, w, position); });
  }
  core::Status set_size(Size size) final {
    return on_main([&](App& a, Entry& w) { return set_size_on_main(a, w, size); });
  }
  core::Result<Rect> frame() final {
    return on_main([this](App& a, Entry& w) { return frame_on_main(a, w); });
  }
  core::Status set_ignore_mouse(bool ignore) final {
    return on_main([&](App& a, Entry& w) { return set_ignore_mouse_on_main(a, w, ignore); });
  }
  core::Status raise_overlay() final {
    return on_main([this](App& a, Entry& w) { return raise_overlay_on_main(a, w); });
  }
  core::Status set_painted_area(std::optional<std::vector<Rect>> area) final {
    return on_main([&](App& a, Entry& w) { return set_painted_area_on_main(a, w, std::move(area)); });
  }
  core::Status navigate(std::string_view url) final {
    return on_main([&](App& a, Entry& w) { return navigate_on_main(a, w, std::string(url)); });
  }
  core::Status reload() final {
    return on_main([this](App& a, Entry& w) { return reload_on_main(a, w); });
  }
  core::Status release_page() final {
    return on_main([this](App& a, Entry& w) { return release_page_on_main(a, w); });
  }
  core::Result<std::string> url() final {
    return on_main([this](App& a, Entry& w) { return url_on_main(a, w); });
  }
  core::Status evaluate_script(std::string_view script) final {
    return on_main([&](App& a, Entry& w) { return evaluate_script_on_main(a, w, script); });
  }
  core::Status emit(std::string_view event, const core::JsonValue& payload) final {
    return on_main([&](App& a, Entry& w) { return emit_on_main(a, w, event, payload); });
  }
  core::Result<WindowDetails> details() final {
    return on_main([this](App& a, Entry& w) { return details_on_main(a, w); });
  }
  core::Status toggle_maximise() final {
    return on_main([this](App& a, Entry& w) { return toggle_maximise_on_main(a, w); });
  }
  core::Status toggle_devtools() final {
    return on_main([this](App& a, Entry& w) { return toggle_devtools_on_main(a, w); });
  }

 protected:
  // This window's entry in `app`, nullptr when there is none.
  virtual Entry* find_on_main(App& app) = 0;

  virtual core::Status show_on_main(App& app, Entry& w) = 0;
  virtual core::Status hide_on_main(App& app, Entry& w) = 0;
  virtual core::Status minimise_on_main(App& app, Entry& w) = 0;
  virtual core::Status unminimise_on_main(App& app, Entry& w) = 0;
  virtual core::Status focus_on_main(App& app, Entry& w) = 0;
  virtual core::Result<bool> is_visible_on_main(App& app, Entry& w) = 0;
  virtual core::Result<bool> is_minimised_on_main(App& app, Entry& w) = 0;
  virtual core::Result<bool> is_focused_on_main(App& app, Entry& w) = 0;
  // `ask`: a close request the run-event handler may prevent.
  virtual core::Status close_on_main(App& app, Entry& w, bool ask) = 0;
  virtual core::Status set_position_on_main(App& app, Entry& w, Point position) = 0;
  virtual core::Status set_size_on_main(App& app, Entry& w, Size size) = 0;
  virtual core::Result<Rect> frame_on_main(App& app, Entry& w) = 0;
  virtual core::Status set_ignore_mouse_on_main(App& app, Entry& w, bool ignore) = 0;
  virtual core::Status raise_overlay_on_main(App& app, Entry& w) = 0;
  virtual core::Status set_painted_area_on_main(App& app, Entry& w, std::optional<std::vector<Rect>> area) = 0;
  virtual core::Status navigate_on_main(App& app, Entry& w, std::string url) = 0;
  virtual core::Status reload_on_main(App& app, Entry& w) = 0;
  virtual core::Status release_page_on_main(App& app, Entry& w) = 0;
  virtual core::Result<std::string> url_on_main(App& app, Entry& w) = 0;
  virtual core::Status evaluate_script_on_main(App& app, Entry& w, std::string_view script) = 0;
  virtual core::Status emit_on_main(App& app, Entry& w, std::string_view event, const core::JsonValue& payload) = 0;
  virtual core::Result<WindowDetails> details_on_main(App& app, Entry& w) = 0;
  virtual core::Status toggle_maximise_on_main(App& app, Entry& w) = 0;
  virtual core::Status toggle_devtools_on_main(App& app, Entry& w) = 0;

 private:
  template <class F, class R = std::invoke_result_t<F&, App&, Entry&>>
  R on_main(F&& part) {
    // An application that is gone has ended its loop.
    auto app = app_.lock();
    if (!app) return core::fail(core::ErrorKind::loop_ended, std::string(kLoopNotRunningError));
    return app->run_on_main([&]() -> R {
      WENDLE_ASSERT_MAIN_THREAD(app->on_main_thread());
      if (app->loop_has_ended()) return core::fail(core::ErrorKind::loop_ended, std::string(kLoopNotRunningError));
      Entry* entry = find_on_main(*app);
      if (entry == nullptr) return core::fail("window not found: {}", label_);
      return part(*app, *entry);
    });
  }

  std::string label_;
  std::weak_ptr<App> app_;
};

}  // namespace platform::shared
