#pragma once
// The picture-in-picture control window ("computer-use-pip"): a small card
// near the top-right corner of the main display that shows the surface the
// agent operates and hands the user's stop, pause, resume and takeover back to
// the pages. The window's existence is the card's state; the shell keeps only
// the latest frame and controls for its page.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "platform/application.h"

namespace wendle {

inline constexpr std::string_view kPipLabel = "computer-use-pip";
inline constexpr std::string_view kPipControlEvent = "surface-pip-control";
inline constexpr std::string_view kPipOnlyError = "Surface PiP controls are only accepted from the PiP window";
inline constexpr double kPipWidth = 320;
inline constexpr double kPipHeight = 220;
// The card's rounded corners, as its page draws them.
inline constexpr double kPipCornerRadius = 10;
// The card, corners rounded, as the rows the window is cut to where no
// compositing manager blends its clear corners with the screen.
std::vector<platform::Rect> pip_card_area();

// The payloads of `pip_controls` and `pip_control`, as the pages send them.
struct PipControlScope {
  std::string conversationId;
  std::string runId;
  std::string agentId;
  std::string surfaceSessionId;
  static auto json_record() {
    using R = PipControlScope;
    return core::record<R>("PipControlScope", core::field("conversationId", &R::conversationId),
                           core::field("runId", &R::runId), core::field("agentId", &R::agentId),
                           core::field("surfaceSessionId", &R::surfaceSessionId))
        .refuse_unknown();
  }
};

struct PipControlRequestState {
  std::string action;
  std::string status;
  static auto json_record() {
    using R = PipControlRequestState;
    return core::record<R>("PipControlRequestState", core::field("action", &R::action),
                           core::field("status", &R::status))
        .refuse_unknown();
  }
};

struct PipControlsPayload {
  std::uint8_t version = 0;
  PipControlScope scope;
  std::string surface;
  std::string state;
  std::vector<std::string> availableControls;
  std::optional<PipControlRequestState> controlRequest;
  static auto json_record() {
    using R = PipControlsPayload;
    return core::record<R>("PipControlsPayload", core::field("version", &R::version),
                           core::field("scope", &R::scope), core::field("surface", &R::surface),
                           core::field("state", &R::state),
                           core::field("availableControls", &R::availableControls),
                           core::field("controlRequest", &R::controlRequest))
        .refuse_unknown();
  }
};

struct PipControlPayload {
  std::uint8_t version = 0;
  PipControlScope scope;
  std::string action;
  static auto json_record() {
    using R = PipControlPayload;
    return core::record<R>("PipControlPayload", core::field("version", &R::version),
                           core::field("scope", &R::scope), core::field("action", &R::action))
        .refuse_unknown();
  }
};

// Exactly "stop", "pause", "resume" or "takeover".
bool parse_pip_control_intent(std::string_view text);
// Every field holds something besides Unicode white space and is at most 512
// bytes long.
bool is_valid_pip_scope(const PipControlScope& scope);

// Managed for the whole run and owned by the main thread, where every
// command's step and the page-load handler run, so no lock is held across a
// window call. A page takes the entry points only once it has loaded: what
// comes before is held, the latest frame and controls only, and handed over
// then; every later load of the same window (a reload) gets them again.
struct PipState {
  // The card's window of now; a load of an earlier one changes nothing.
  std::uint64_t generation = 0;
  bool page_ready = false;
  std::optional<std::string> frame_script;
  std::optional<std::string> controls_script;

  // A new card starts empty.
  std::uint64_t start_new_card() {
    page_ready = false;
    frame_script.reset();
    controls_script.reset();
    return ++generation;
  }
};

// The top-left corner of a new window, in logical points.
platform::Point pip_default_position(platform::Application& app);

// From any thread: each step runs on the main thread.
core::Result<core::JsonValue> pip_show(const std::shared_ptr<platform::Application>& app,
                                       const std::shared_ptr<PipState>& state);
core::Result<core::JsonValue> pip_frame(platform::Application& app, PipState& state, const std::string& data_url);
core::Result<core::JsonValue> pip_controls(platform::Application& app, PipState& state,
                                           const PipControlsPayload& controls);
core::Result<core::JsonValue> pip_hide(platform::Application& app, PipState& state);
core::Result<core::JsonValue> pip_control(platform::Application& app, std::string_view caller_label,
                                          const PipControlPayload& control);

}  // namespace wendle
