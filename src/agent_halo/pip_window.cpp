/*
 * Opens, feeds and closes the card window, and sends the choice made on the card back to the
 * application as an event. The commands do their window and state work on the main thread through
 * overlay_step_on_main, with PipState as the shared record. A frame or a set of controls becomes a
 * script that is stored first and evaluated at once only if the page has loaded; otherwise
 * on_pip_page_load runs it later. Building a card and hiding one both take a new generation
 * number, which lets a late load report from an earlier window be told apart.
 */
#include "agent_halo/pip_window.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <memory>

#include "agent_halo/on_main.h"
#include "context/asset_protocol.h"
#include "platform/page_script.h"

namespace wendle {

namespace {

// The comparison in pip_controls is exact, so a state spelled or cased differently refuses the
// whole payload.
constexpr std::array<std::string_view, 8> kRunStates = {"preparing", "running", "paused", "stopping",
                                                        "waiting_human", "waiting_permission", "completed", "failed"};

// Unicode White_Space code points.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True when the UTF-8 text holds a code point that is not white space.
bool has_content(std::string_view text) {
  // Decodes one code point per turn. The bytes E3 80 80 have a three-byte lead: 0x3 is kept from
  // the lead, and two shifts by six bits give 0x3000, which is white space, so the loop goes on.
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // A byte that starts no sequence gets length 1, so the loop still advances on malformed text.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off at the end counts as content; returning here also keeps the inner loop
    // from reading past the text.
    if (i + len > text.size()) return true;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!is_white_space(c)) return true;
    i += len;
  }
  return false;
}

// The limit counts bytes, not characters: 171 three-byte characters make 513 bytes and are
// refused. Empty text fails too, because has_content finds nothing in it.
bool valid_field(const std::string& text) { return text.size() <= 512 && has_content(text); }

std::string pip_page_url() { return std::string(kAssetOrigin) + "/pip.html"; }

// The page of the window of `generation` loaded, or began loading again; on
// the main thread.
void on_pip_page_load(PipState& state, std::uint64_t generation, platform::Window& window,
                      platform::PageLoadPhase phase) {
  // A closed window's load report can still arrive after a newer card has begun; without this
  // check it would mark the new page ready too early.
  if (state.generation != generation) return;
  // A reload that begins sets this back to false, so scripts arriving before it finishes are
  // stored and not run in a page that is going away.
  state.page_ready = phase == platform::PageLoadPhase::finished;
  if (!state.page_ready) return;
  // The stored scripts are not cleared after use, since the next reload needs them again.
  if (state.frame_script) (void)window.evaluate_script(*state.frame_script);
  if (state.controls_script) (void)window.evaluate_script(*state.controls_script);
}

// Runs from a posted task, by which time the application may be gone or the card closed, so both
// are looked up afresh.
void raise_pip_window(const std::weak_ptr<platform::Application>& weak_app) {
  auto app = weak_app.lock();
  if (!app) return;
  if (auto window = app->window(kPipLabel)) (void)window->raise_overlay();
}

}  // namespace

std::vector<platform::Rect> pip_card_area() {
  constexpr double r = kPipCornerRadius;
  std::vector<platform::Rect> out;
  // One row per pixel along the rounded top and bottom, one block between.
  for (double row = 0; row < r; ++row) {
    // Measured at the middle of the pixel row. For row 0 with r = 10, dy is 9.5 and the inset
    // about 6.88; rounding down gives x = 6 and a width of 308, which keeps the pixels the curve
    // only partly covers. The same row is mirrored at y = 219.
    const double dy = r - row - 0.5;
    const double inset = r - std::sqrt(std::max(0.0, r * r - dy * dy));
    const double x = std::floor(inset);
    out.push_back(platform::Rect{{x, row}, {kPipWidth - 2 * x, 1}});
    out.push_back(platform::Rect{{x, kPipHeight - row - 1}, {kPipWidth - 2 * x, 1}});
  }
  // The straight middle starts at y = 10 and is 200 high, so it meets the corner rows without gap
  // or overlap.
  out.push_back(platform::Rect{{0, r}, {kPipWidth, kPipHeight - 2 * r}});
  return out;
}

bool parse_pip_control_intent(std::string_view text) {
  return text == "stop" || text == "pause" || text == "resume" || text == "takeover";
}

bool is_valid_pip_scope(const PipControlScope& s) {
  return valid_field(s.conversationId) && valid_field(s.runId) && valid_field(s.agentId) &&
         valid_field(s.surfaceSessionId);
}

platform::Point pip_default_position(platform::Application& app) {
  auto monitors = app.monitors();
  if (monitors) {
    for (const auto& m : *monitors) {
      if (!m.primary) continue;
      // On a primary monitor 1440 wide with its origin at 0,0 this gives x = 1440 - 320 - 16 =
      // 1104 and y = 28.
      return {m.frame.origin.x + m.frame.size.width - kPipWidth - 16, m.frame.origin.y + 28};
    }
  }
  // Reached when the monitors can't be listed or none is marked primary.
  return {16, 16};
}

core::Result<core::JsonValue> pip_show(const std::shared_ptr<platform::Application>& app,
                                       const std::shared_ptr<PipState>& state) {
  return overlay_step_on_main(*app, [&]() -> core::Result<core::JsonValue> {
    // Showing an open card leaves PipState alone, so its generation, frame and controls stay
    // valid.
    if (auto window = app->window(kPipLabel)) {
      // An open window keeps its place.
      (void)window->set_ignore_mouse(false);
      (void)window->show();
      return core::JsonValue(nullptr);
    }
    // Taken before the window exists because the load handler below must carry the number; it also
    // drops what the previous card had stored.
    const std::uint64_t generation = state->start_new_card();
    platform::WindowDescription d =
        platform::overlay_window(std::string(kPipLabel), pip_page_url(), {kPipWidth, kPipHeight});
    d.position = pip_default_position(*app);
    d.visible = true;
    std::weak_ptr<platform::Application> weak_app = app;
    // Weak pointers, so that a handler kept by the window does not itself keep the application or
    // the state alive.
    d.on_page_load = [weak_app, weak = std::weak_ptr<PipState>(state), generation](
                         const std::shared_ptr<platform::Window>& window, platform::PageLoadPhase phase) {
      auto a = weak_app.lock();
      if (!a) return;
      auto load = [weak, generation, window, phase] {
        if (auto s = weak.lock()) on_pip_page_load(*s, generation, *window, phase);
      };
      (void)a->here_or_post(load);
    };
    auto built = app->create_window(d);
    // After a failed build the state is already empty under a new generation, and with no window
    // present the next show simply tries again.
    if (!built) return core::fail("pip window build: {}", built.error());
    (void)(*built)->set_ignore_mouse(false);
    (void)(*built)->set_painted_area(pip_card_area());
    (void)app->post_to_main([weak_app] { raise_pip_window(weak_app); });
    return core::JsonValue(nullptr);
  });
}

core::Result<core::JsonValue> pip_frame(platform::Application& app, PipState& state, const std::string& data_url) {
  std::string script = "window.__setFrame && window.__setFrame(" + platform::script_value(data_url) + ")";
  return overlay_step_on_main(app, [&]() -> core::Result<core::JsonValue> {
    auto window = app.window(kPipLabel);
    // With no card open a frame is dropped and still answered as success; nothing is stored for a
    // later card.
    if (!window) return core::JsonValue(nullptr);
    // Stored even when the page is ready, so that a reload can show the latest frame again.
    state.frame_script = script;
    if (state.page_ready) (void)window->evaluate_script(script);
    return core::JsonValue(nullptr);
  });
}

core::Result<core::JsonValue> pip_controls(platform::Application& app, PipState& state, const PipControlsPayload& c) {
  // All checks come before the step on the main thread, so a refused payload leaves the stored
  // controls as they were.
  if (c.version != 1 || !is_valid_pip_scope(c.scope)) return core::fail("invalid Surface PiP control scope");
  if (c.surface != "browser" && c.surface != "computer") return core::fail("invalid Surface PiP surface");
  if (std::find(kRunStates.begin(), kRunStates.end(), c.state) == kRunStates.end()) {
    return core::fail("invalid Surface PiP control state");
  }
  // An empty list passes: a card may offer no controls at all.
  for (const auto& action : c.availableControls) {
    if (!parse_pip_control_intent(action)) return core::fail("invalid Surface PiP control state");
  }
  if (c.controlRequest && (!parse_pip_control_intent(c.controlRequest->action) ||
                           (c.controlRequest->status != "pending" && c.controlRequest->status != "succeeded" &&
                            c.controlRequest->status != "failed"))) {
    return core::fail("invalid Surface PiP control request");
  }
  const core::JsonValue j = core::write_json(c);
  std::string script = "window.__setControls && window.__setControls(" + platform::script_value(j) + ")";
  return overlay_step_on_main(app, [&]() -> core::Result<core::JsonValue> {
    auto window = app.window(kPipLabel);
    if (!window) return core::JsonValue(nullptr);
    state.controls_script = script;
    // Success here means held, not shown; the load handler delivers the script later.
    if (!state.page_ready) return core::JsonValue(nullptr);
    // Unlike in pip_frame, a failed script is reported to the caller, yet it stays stored for the
    // next load.
    if (auto done = window->evaluate_script(script); !done) {
      return core::fail("pip controls: {}", done.error());
    }
    return core::JsonValue(nullptr);
  });
}

core::Result<core::JsonValue> pip_hide(platform::Application& app, PipState& state) {
  return overlay_step_on_main(app, [&]() -> core::Result<core::JsonValue> {
    // Closed, not hidden: the next show starts afresh at the default place.
    if (auto window = app.window(kPipLabel)) (void)window->close();
    // Done even when no window was open. The new generation makes any load report still due from
    // the closed window count for nothing.
    state.start_new_card();
    return core::JsonValue(nullptr);
  });
}

core::Result<core::JsonValue> pip_control(platform::Application& app, std::string_view caller_label,
                                          const PipControlPayload& control) {
  // Checked before the payload, so any other window gets this error whatever it sent.
  if (caller_label != kPipLabel) return core::fail(std::string(kPipOnlyError));
  if (control.version != 1 || !is_valid_pip_scope(control.scope) || !parse_pip_control_intent(control.action)) {
    return core::fail("invalid Surface PiP control intent");
  }
  if (auto sent = app.emit(kPipControlEvent, core::write_json(control)); !sent) {
    return core::fail("pip control event: {}", sent.error());
  }
  return core::JsonValue(nullptr);
}

}  // namespace wendle
