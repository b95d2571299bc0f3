#pragma once
// One appshot request from start to end, on a thread of its own: announce,
// locate the window, write its PNG, announce the image, hand it to the page
// (directly or through the fly-in), extract its text, announce the result.
// Every outcome reaches the pages as an event.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "appshots/appshots_state.h"
#include "appshots/ocr_recogniser.h"
#include "appshots/overlay.h"
#include "appshots/text_extraction.h"
#include "core/clock.h"
#include "core/json_record.h"
#include "platform/application.h"
#include "platform/appshot_desktop.h"

namespace appshots {

inline constexpr std::int64_t kFlyDurationMs = 580;
inline constexpr std::int64_t kFlyHandoffAtMs = 551;
inline constexpr std::int64_t kFlyRadius = 12;
inline constexpr std::string_view kMainWindowLabel = "main";

// What a capture needs; shared by the threads of one request.
struct AppshotContext {
  std::shared_ptr<platform::Application> app;
  std::shared_ptr<platform::AppshotDesktop> desktop;
  std::shared_ptr<wendle::AppshotsState> state;
  // The application's resource folder, where "vision-ocr" is staged.
  std::function<std::optional<std::filesystem::path>()> resource_dir;
  std::shared_ptr<core::Clock> clock;  // the real clock when not set
  AppshotLog log;                      // standard error when not set
  // Started for a shot whose text is read from its picture; none when not set.
  std::shared_ptr<OcrRecogniser> recogniser;
  // The overlay's state the fly-in works on: the shell's, kept with its
  // managed states; a context made without it has one of its own.
  std::shared_ptr<AppshotOverlayState> overlay = make_appshot_overlay_state();

  core::Clock& time() const { return clock ? *clock : core::real_clock(); }
  void write_line(const std::string& line) const;
};
using AppshotContextPtr = std::shared_ptr<const AppshotContext>;

// Starts the recogniser (the one staged in the resources) unless it runs,
// and counts its idle time again: a shot's text is to be read from its
// picture.
void start_text_recogniser(const AppshotContext& ctx);

// "appshot-{ms}", unique within the process even for requests started in
// the same millisecond (the number then moves on by one).
std::string next_request_id(const core::Clock& clock);

// The members of a map-built payload, written in ascending key order.
core::JsonValue sorted_payload(const nlohmann::json& map);

void emit_appshot_error(const AppshotContext& ctx, const std::string& request_id, std::string_view code,
                        std::string_view message, std::optional<std::string> reason_code = std::nullopt,
                        std::optional<std::string> app_name = std::nullopt);
void emit_appshot_handoff(const AppshotContext& ctx, const std::string& request_id);
void bring_main_window_forward(const AppshotContext& ctx);
void direct_handoff(const AppshotContext& ctx, const std::string& request_id);

// One request on the calling thread.
void capture_appshot(const AppshotContextPtr& ctx, std::int32_t pid, std::optional<std::string> app_name);
// Starts a request on a thread of its own and returns at once. Requests are
// not serialised: one started while others run goes through the whole flow
// beside them, with its own image and text.
void spawn_appshot_capture(const AppshotContextPtr& ctx);
void spawn_appshot_capture_for_pid(const AppshotContextPtr& ctx, std::int32_t pid, std::optional<std::string> app_name);
// The requests running now.
int appshot_captures_running();

// The monitors' union (the screen an overlay lies in), the fly-in's frame
// inside it, and the fly-in geometry relative to that frame.
struct OverlayFrame {
  double x = 0, y = 0, width = 0, height = 0;
};
std::optional<OverlayFrame> overlay_frame_of(const std::vector<platform::Monitor>& monitors);
// The frame of the overlay for one flight, in screen points: the box from the
// captured window `from` to the composer slot `to` with all the card paints
// on its way (its shadow, its lift, its scale), in whole points, inside the
// screen (`screen` itself when the two lie outside it).
platform::Rect flight_box(const platform::Rect& from, const platform::Rect& to, const platform::Rect& screen);
std::string fly_geometry_json(const OverlayFrame& overlay, const platform::AppshotWindow& window,
                              const ComposerSlot& slot, platform::Point main_window_origin);

}  // namespace appshots
