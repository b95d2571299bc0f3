/*
 * Runs an appshot request on a worker: start_capture counts it and calls capture_appshot, which
 * locates the window, has the desktop write a PNG to a fresh file, puts that in place and emits
 * events under one request id. start_fly_in chooses between the overlay flight and a direct
 * hand-off, after the settings flags are refreshed. It may run while the PNG is still being
 * written; appshot_image_written then tells the flight how the write ended. The geometry functions
 * turn monitor, window and slot frames into the overlay's box and the page's JSON.
 */
#include "appshots/capture_flow.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/workers.h"
#include "appshots/appshot_files.h"
#include "appshots/overlay.h"
#include "core/crypto.h"
#include "core/file_replace.h"
#include "core/memory_return.h"
#include "core/text.h"
#include "core/utf8_lossy.h"
#include "shell_records/shell_language_file.h"

namespace appshots {
namespace {

constexpr std::string_view kNoTargetMessage = "没有可截取的前台窗口（或当前前台就是 Tolvane 自身）。";
constexpr std::string_view kNoTargetMessageEnglish =
    "No window in front to capture (or the window in front is Tolvane itself).";
constexpr std::string_view kLocateHint =
    "The first Appshot after launch compiles helper code and can be slow; try the hotkey again in a few seconds.";

// JSON has no form for NaN or infinity, so such a coordinate travels as an explicit null.
nlohmann::json finite_or_null(double value) { return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(); }

std::uint64_t epoch_ms_unsigned(const core::Clock& clock) {
  const std::int64_t ms = clock.epoch_ms();
  // A clock set before 1970 counts below zero, which the cast alone would turn into a huge number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void emit(const AppshotContext& ctx, std::string_view event, const core::JsonValue& payload) {
  // Best effort: without an application the event is dropped, and a failed emit does not stop the
  // request.
  if (ctx.app) (void)ctx.app->emit(event, payload);
}

// The handoff decision: false for a direct handoff, true for a fly-in,
// which hands off later itself. With `image_pending` the PNG is still being
// written, and the fly-in's hand-off waits for it.
bool start_fly_in(const AppshotContextPtr& ctx, const std::string& request_id, const platform::AppshotWindow& window,
                  const std::string& screenshot_path, std::string card_jpeg, bool image_pending) {
  // take_skip erases the id, so the mark is used up here even when a later check would have
  // refused the flight anyway.
  if (ctx->state && ctx->state->take_skip(request_id)) return false;
  // Both flags must have been refreshed by re_read_settings before this call. They are
  // process-wide, so a capture running beside this one may store them in between.
  if (appshot_target_session_new().load(std::memory_order_acquire)) return false;
  if (!appshot_motion_enabled().load(std::memory_order_acquire)) return false;
  const std::optional<ComposerSlot> slot = ctx->state ? ctx->state->composer_slot() : std::nullopt;
  // The slot stays empty until one has been reported; without it the flight has no end point.
  if (!slot) return false;
  // A resident overlay that cannot be transparent would hide the screen.
  if (!ctx->desktop->overlay_transparency()) {
    ctx->write_line("[appshot-overlay] no compositing manager: fly-in skipped");
    return false;
  }

  // The slot is measured from the main window's corner, so its place on the screen cannot be
  // worked out without that window's frame.
  auto main = ctx->app->window(kMainWindowLabel);
  auto main_frame = main ? main->frame() : core::Result<platform::Rect>(core::fail("no main window"));
  if (!main_frame) {
    ctx->write_line("[appshot-overlay] 取不到主窗口位置，跳过飞入");
    return false;
  }
  // The card shows the quick copy where the desktop made one; the composer
  // is handed the PNG file itself.
  auto image = card_jpeg.empty() ? read_image_data_url(screenshot_path)
                                 : core::Result<std::string>(std::string(kJpegDataUrlPrefix) +
                                                             core::base64_encode(card_jpeg));
  // The encoded copy is already in `image`. clear() alone would keep the buffer, so shrink_to_fit
  // asks for its memory back before the flight starts.
  card_jpeg.clear();
  card_jpeg.shrink_to_fit();
  if (!image) {
    ctx->write_line(fmt::format("[appshot-overlay] 读图失败: {}", image.error()));
    return false;
  }
  auto monitors = ctx->app->monitors();
  std::optional<OverlayFrame> frame = monitors ? overlay_frame_of(*monitors) : std::nullopt;
  // Reached both when the monitor query fails and when it gives an empty list.
  if (!frame) {
    ctx->write_line("[appshot-overlay] 无可用显示器");
    return false;
  }
  const platform::Rect screen{{frame->x, frame->y}, {frame->width, frame->height}};
  const platform::Rect from{{window.x, window.y}, {window.width, window.height}};
  // Slot to screen points: with the main window at (100, 50) and the slot at (300, 600), the
  // flight ends at (400, 650).
  const platform::Rect to{{slot->x + main_frame->origin.x, slot->y + main_frame->origin.y}, {slot->width, slot->height}};
  // The window covers only the way the card flies, not the monitors: the
  // page's surfaces, and what its renderer draws of them, take its size.
  const platform::Rect box = flight_box(from, to, screen);
  const OverlayFrame box_frame{box.origin.x, box.origin.y, box.size.width, box.size.height};
  AppshotFlyInRequest request;
  request.image = std::move(*image);
  // The page draws inside the overlay window, so its geometry is relative to the flight box, while
  // the request's own rectangles stay in screen points.
  request.geometry = fly_geometry_json(box_frame, window, *slot, main_frame->origin);
  request.request_id = request_id;
  request.window_on_screen = from;
  request.slot_on_screen = to;
  request.screen = screen;
  request.image_pending = image_pending;
  start_appshot_fly_in(ctx, std::move(request), box.origin.x, box.origin.y, box.size.width, box.size.height);
  return true;
}

// Must run before start_fly_in, which loads the two flags stored here. The caller also gets the
// target in a variable of its own, which a capture running beside it cannot change.
void re_read_settings(const AppshotContext& ctx, bool& target_new) {
  target_new = read_target_session_is_new();
  appshot_target_session_new().store(target_new, std::memory_order_release);
  appshot_motion_enabled().store(!ctx.desktop->reduce_motion(), std::memory_order_release);
}

}  // namespace

void AppshotContext::write_line(const std::string& line) const {
  if (log) {
    log(line);
  } else {
    std::cerr << line << '\n';
  }
}

std::string next_request_id(const core::Clock& clock) {
  static std::mutex mutex;
  static std::uint64_t last = 0;
  // Read before the lock is taken, so a thread may enter with an older time than the last id's;
  // the step below covers that.
  std::uint64_t ms = epoch_ms_unsigned(clock);
  std::lock_guard lock(mutex);
  // Ids rise strictly even when the clock stands still or steps back: after 1000, a reading of
  // 1000 or 990 gives 1001. A `last` of 0 means that no id has been given yet.
  if (last != 0 && ms <= last) ms = last + 1;
  last = ms;
  return fmt::format("appshot-{}", ms);
}

// The default nlohmann::json keeps object keys in a std::map, so the dumped text has them
// ascending at every level before it is parsed. dump() throws on a string that is not UTF-8, so
// texts must be valid before they go into the map.
core::JsonValue sorted_payload(const nlohmann::json& map) { return core::JsonValue::parse(map.dump()); }

void emit_appshot_error(const AppshotContext& ctx, const std::string& request_id, std::string_view code,
                        std::string_view message, std::optional<std::string> reason_code,
                        std::optional<std::string> app_name) {
  ctx.write_line(fmt::format("[appshot] {}: {}", code, message));
  nlohmann::json map{{"requestId", request_id}, {"code", code}, {"message", message}};
  // An absent reason or name leaves its key out of the payload instead of sending null.
  if (reason_code) map["reasonCode"] = *reason_code;
  if (app_name) map["appName"] = *app_name;
  emit(ctx, "appshots:error", sorted_payload(map));
}

void emit_appshot_handoff(const AppshotContext& ctx, const std::string& request_id) {
  emit(ctx, "appshots:handoff", sorted_payload({{"requestId", request_id}}));
}

void bring_main_window_forward(const AppshotContext& ctx) {
  if (!ctx.app) return;
  auto main = ctx.app->window(kMainWindowLabel);
  if (!main) return;
  (void)main->show();
  (void)main->unminimise();
  (void)main->focus();
}

void direct_handoff(const AppshotContext& ctx, const std::string& request_id) {
  // The window is asked to come forward before the page hears of the hand-off. Without a main
  // window this step does nothing and the event is still emitted.
  bring_main_window_forward(ctx);
  emit_appshot_handoff(ctx, request_id);
}

void start_text_recogniser(const AppshotContext& ctx) {
  if (!ctx.recogniser) return;
  const auto program = find_vision_ocr_program(ctx.resource_dir ? ctx.resource_dir() : std::nullopt);
  if (!program) return;
  // A failed start is only logged; it does not become an error of the request.
  if (auto started = ctx.recogniser->use(*program); !started) {
    ctx.write_line(fmt::format("[appshot] vision-ocr --serve: {}", started.error()));
  }
}

namespace {

std::atomic<int> g_captures_running{0};

void start_capture(const AppshotContextPtr& ctx, std::int32_t pid, std::optional<std::string> app_name) {
  // Counted before the worker starts, so the request is already included when the spawn call
  // returns. It is taken back once: by the worker's guard, or by the failure branch when no worker
  // started.
  g_captures_running.fetch_add(1, std::memory_order_acq_rel);
  auto started = core::workers().start("appshot capture", [ctx, pid, name = std::move(app_name)]() mutable {
    // The count falls in a destructor, so it does so whether capture_appshot returns or throws.
    struct Ended {
      ~Ended() { g_captures_running.fetch_sub(1, std::memory_order_acq_rel); }
    } const ended;
    capture_appshot(ctx, pid, std::move(name));
  });
  if (!started) {
    g_captures_running.fetch_sub(1, std::memory_order_acq_rel);
    // capture_appshot never ran, so no id exists yet; one is made for the error event alone.
    emit_appshot_error(*ctx, next_request_id(ctx->time()), "capture_failed", started.error().text());
  }
}

}  // namespace

void capture_appshot(const AppshotContextPtr& ctx, std::int32_t pid, std::optional<std::string> app_name) {
  // Once the request has ended, whichever way, and let go of the picture,
  // what it used goes back to the system; the heaps would keep it.
  struct ReturnMemoryAtEnd {
    // This guard is declared before the other locals and so destroyed after them: the picture's
    // buffers and the payloads are already freed when the memory is returned.
    ~ReturnMemoryAtEnd() { core::return_free_memory(); }
  } const return_memory_at_end;
  const std::string rid = next_request_id(ctx->time());
  emit(*ctx, "appshots:capture_starting", sorted_payload({{"requestId", rid}}));
  // Returns nothing, so `return fail(...)` reports the error and ends the request in one
  // statement.
  auto fail = [&](std::string_view code, std::string_view message, std::optional<std::string> reason = std::nullopt,
                  std::optional<std::string> name = std::nullopt) {
    emit_appshot_error(*ctx, rid, code, message, std::move(reason), std::move(name));
  };

  // Every pid of zero or below is passed on as 0, the value spawn_appshot_capture uses when no
  // application was chosen.
  auto located = ctx->desktop ? ctx->desktop->locate_front_window(pid <= 0 ? 0 : pid)
                              : core::Result<std::optional<platform::AppshotWindow>>(core::fail("no appshot desktop"));
  if (!located) {
    std::string message = located.error().text();
    // Only a time-out gets the hint to try again; other failures keep their own text.
    if (located.error().is(core::ErrorKind::timed_out)) message += fmt::format(" {}", kLocateHint);
    return fail("locate_failed", message);
  }
  // Where the desktop says so, the shell's own texts follow its language;
  // elsewhere they stay as the system gives them. Read only for a failure's
  // text, so that a shot that succeeds reads no settings file for it.
  auto english = [&] {
    return ctx->desktop && ctx->desktop->messages_follow_shell_language() && wendle::shell_language_file_says_english();
  };
  auto not_written = [&](const auto& error) {
    return fmt::format("{}: {}", english() ? "The shot was not written" : "截图未写入", error);
  };
  // The search itself worked but found no window. With a chosen application this is reported as
  // app_closed together with its name; without one there is only the general message.
  if (!*located) {
    if (pid <= 0) {
      return fail("no_target", english() ? kNoTargetMessageEnglish : kNoTargetMessage);
    }
    const std::string message = fmt::format("{} is no longer open", app_name.value_or("The selected app"));
    return fail("no_target", message, std::string("app_closed"), app_name);
  }
  const platform::AppshotWindow window = std::move(**located);

  auto dir = ensure_appshots_dir();
  if (!dir) return fail("io_failed", dir.error().text());
  // The id has only letters, digits and '-', so a name such as "appshot-1000.png" passes
  // is_plain_request_id when read_confined_image_data_url reads the picture back.
  const std::filesystem::path file = *dir / (rid + ".png");

  // Written as a new file and given the name once whole, so that nothing put
  // at the name first (a pipe, a file linked from elsewhere) is opened or
  // overwritten; narrowed to the user alone whoever wrote it.
  auto fresh = core::FreshFile::beside(file);
  if (!fresh) return fail("capture_failed", not_written(fresh.error()));
  // The path goes into JSON payloads, which need UTF-8, while a folder name on disk may hold other
  // bytes.
  const std::string screenshot_path = core::utf8_lossy(file.string());
  // Where the desktop hands over the card's copy before it encodes the PNG,
  // the card flies while the file is written (a 3000 x 1800 PNG takes about
  // a quarter of a second), and its hand-off waits for the file; the rest of
  // the request keeps its order. The settings are read first for it.
  bool target_new = false;
  // Three states steer the steps after the capture: empty when no card came before the PNG was
  // done, true when a flight is under way, false when an early card was refused one.
  std::optional<bool> flies_early;
  // It writes to locals by reference and without a lock, so the desktop must be done with this
  // callback by the time capture_window returns.
  auto card_ready = [&](std::string card_jpeg) {
    // Only the first card counts; a second call would start another flight for the same request.
    if (flies_early) return;
    re_read_settings(*ctx, target_new);
    flies_early = start_fly_in(ctx, rid, window, screenshot_path, std::move(card_jpeg), true);
  };
  auto shot = ctx->desktop->capture_window(window, fresh->path().string(), card_ready);
  auto image_failed = [&](std::string_view message) {
    // A flight already under way is waiting for the file, so it is told that none will come before
    // the error event goes out.
    if (flies_early && *flies_early) appshot_image_written(ctx, rid, false);
    fail("capture_failed", message);
  };
  if (!shot) return image_failed(shot.error().text());
  auto bytes = fresh->put_in_place(0600);
  if (!bytes) return image_failed(not_written(bytes.error()));
  // capture_window can report success and still leave nothing in the file, so the size is checked
  // separately.
  if (*bytes == 0) {
    return image_failed(english() ? "The shot is empty (the window may have closed or be hidden)."
                                : "截图文件为空（窗口可能已关闭或不可见）。");
  }

  // Placed after the last check of the file, so a failed shot does not get this far.
  ctx->desktop->play_capture_sound();

  // card_ready has already read them when it ran. A second read could announce a target other than
  // the one the flight was decided on.
  if (!flies_early) re_read_settings(*ctx, target_new);

  std::optional<std::string> title = window.window_title;
  // A title of nothing but white space reaches the page as null; the text extraction below still
  // gets window.window_title as the desktop gave it.
  if (title && core::trim_unicode_whitespace(*title).empty()) title.reset();
  const std::uint64_t captured_at = epoch_ms_unsigned(ctx->time());
  const nlohmann::json bundle = window.bundle_id ? nlohmann::json(*window.bundle_id) : nlohmann::json();
  const nlohmann::json title_json = title ? nlohmann::json(*title) : nlohmann::json();

  nlohmann::json ready{
      {"requestId", rid},
      {"appName", window.app_name},
      {"bundleId", bundle},
      {"windowTitle", title_json},
      {"screenshotPath", screenshot_path},
      {"capturedAtMs", captured_at},
      {"targetSession", target_new ? "new" : "current"},
      {"motion", {{"durationMs", kFlyDurationMs}, {"handoffAtMs", kFlyHandoffAtMs}}},
      {"windowFrame",
       {{"x", finite_or_null(window.x)},
        {"y", finite_or_null(window.y)},
        {"width", finite_or_null(window.width)},
        {"height", finite_or_null(window.height)}}},
  };
  // Emitted ahead of any hand-off, so the page knows the picture's path first. An early flight
  // holds its hand-off until appshot_image_written is called below.
  emit(*ctx, "appshots:image_ready", sorted_payload(ready));

  if (flies_early) {
    if (*flies_early) {
      appshot_image_written(ctx, rid, true);
    } else {
      // The flight was refused while the PNG was still being written, so the hand-off had to wait
      // until here, where the file is in place.
      direct_handoff(*ctx, rid);
    }
  } else if (!start_fly_in(ctx, rid, window, screenshot_path, std::move(shot->card_jpeg), false)) {
    direct_handoff(*ctx, rid);
  }

  const std::optional<std::filesystem::path> resources = ctx->resource_dir ? ctx->resource_dir() : std::nullopt;
  // Comes after the hand-off step, so slow text reading does not delay the picture. The recogniser
  // goes in as a callback and is started only if the extraction calls for it.
  const AppshotText text = extract_appshot_text(*ctx->desktop, window.pid, window.window_title, screenshot_path,
                                                find_vision_ocr_program(resources),
                                                [&ctx](const std::string& line) { ctx->write_line(line); },
                                                [&ctx] { start_text_recogniser(*ctx); });
  // No text is sent as null, which keeps it apart from an empty string.
  const nlohmann::json ax = text.text ? nlohmann::json(*text.text) : nlohmann::json();
  emit(*ctx, "appshots:text_ready",
       sorted_payload({{"requestId", rid}, {"axText", ax}, {"textSource", text.source}}));

  // Filled member by member and not passed through sorted_payload. The dump and parse pairs carry
  // values, null included, from nlohmann::json into this type.
  core::JsonValue complete = core::JsonValue::object();
  complete["requestId"] = rid;
  complete["appName"] = window.app_name;
  complete["bundleId"] = core::JsonValue::parse(bundle.dump());
  complete["windowTitle"] = core::JsonValue::parse(title_json.dump());
  complete["screenshotPath"] = screenshot_path;
  complete["axText"] = core::JsonValue::parse(ax.dump());
  complete["textSource"] = text.source;
  core::JsonValue frame = core::JsonValue::object();
  frame["x"] = core::JsonValue::parse(finite_or_null(window.x).dump());
  frame["y"] = core::JsonValue::parse(finite_or_null(window.y).dump());
  frame["width"] = core::JsonValue::parse(finite_or_null(window.width).dump());
  frame["height"] = core::JsonValue::parse(finite_or_null(window.height).dump());
  complete["windowFrame"] = std::move(frame);
  complete["capturedAtMs"] = captured_at;
  emit(*ctx, "appshots:capture_ready", complete);
}

// Pid 0 with no name marks a request without a chosen application, so finding no window is not
// reported as app_closed.
void spawn_appshot_capture(const AppshotContextPtr& ctx) { start_capture(ctx, 0, std::nullopt); }

void spawn_appshot_capture_for_pid(const AppshotContextPtr& ctx, std::int32_t pid, std::optional<std::string> app_name) {
  start_capture(ctx, pid, std::move(app_name));
}

int appshot_captures_running() { return g_captures_running.load(std::memory_order_acquire); }

std::optional<OverlayFrame> overlay_frame_of(const std::vector<platform::Monitor>& monitors) {
  if (monitors.empty()) return std::nullopt;
  // The first monitor serves as the main one when none is marked primary.
  const platform::Monitor* main = &monitors.front();
  for (const auto& m : monitors) {
    if (m.primary) {
      main = &m;
      break;
    }
  }
  // A scale of zero or below would divide by zero or mirror the frame, so 1 is used instead.
  const double scale = main->scale_factor > 0 ? main->scale_factor : 1.0;
  // Physical pixels: the monitors' logical frames times their own scale.
  std::int64_t min_x = INT64_MAX, min_y = INT64_MAX, max_x = INT64_MIN, max_y = INT64_MIN;
  // The list is not empty here, so the first pass replaces the extreme start values, and the
  // subtractions below work on real edges.
  for (const auto& m : monitors) {
    const double s = m.scale_factor > 0 ? m.scale_factor : 1.0;
    const auto x = static_cast<std::int64_t>(std::lround(m.frame.origin.x * s));
    const auto y = static_cast<std::int64_t>(std::lround(m.frame.origin.y * s));
    const auto w = static_cast<std::int64_t>(std::lround(m.frame.size.width * s));
    const auto h = static_cast<std::int64_t>(std::lround(m.frame.size.height * s));
    min_x = std::min(min_x, x);
    min_y = std::min(min_y, y);
    max_x = std::max(max_x, x + w);
    max_y = std::max(max_y, y + h);
  }
  // The union goes back to points by the main monitor's scale. Take a main monitor of 1440 x 900
  // at scale 2 and a second of 1000 x 900 at x -1000, also scale 2: pixels run from -2000 to 2880,
  // giving x -1000, width 2440 and height 900.
  return OverlayFrame{static_cast<double>(min_x) / scale, static_cast<double>(min_y) / scale,
                      static_cast<double>(max_x - min_x) / scale, static_cast<double>(max_y - min_y) / scale};
}

platform::Rect flight_box(const platform::Rect& from, const platform::Rect& to, const platform::Rect& screen) {
  // What the card paints around its frame at scale 1: the page's shadow
  // (0 18px 48px) reaches 48 points beside it, 30 above and 66 below. It
  // scales with the card, which rests over the window at scale 1, lifts by
  // 28 at 0.72, and lands in the slot at the slot's scale after a bounce of
  // 1.03 past it. Every edge moves linearly between these poses, so their
  // union holds the whole flight; 2 points more for the edges' smoothing.
  constexpr double kSide = 48, kAbove = 30, kBelow = 66, kLift = 28, kLiftScale = 0.72, kBounce = 1.03;
  constexpr double kSmoothing = 2;
  constexpr double kNone = std::numeric_limits<double>::infinity();
  // The box starts inside out, so the first pose sets all four edges.
  double x0 = kNone, y0 = kNone, x1 = -kNone, y1 = -kNone;
  // Widens the box to hold one pose of the card. `at` gives only the centre; the half sizes come
  // from `from`, because the card keeps the window's size and is merely scaled.
  auto pose = [&](const platform::Rect& at, double lift, double sx, double sy) {
    // y grows downward, so the lift is subtracted.
    const double cx = at.origin.x + at.size.width / 2, cy = at.origin.y + at.size.height / 2 - lift;
    const double half_w = from.size.width / 2, half_h = from.size.height / 2;
    x0 = std::min(x0, cx - sx * (half_w + kSide));
    x1 = std::max(x1, cx + sx * (half_w + kSide));
    y0 = std::min(y0, cy - sy * (half_h + kAbove));
    y1 = std::max(y1, cy + sy * (half_h + kBelow));
  };
  // Each axis has its own scale: an 800 x 600 window flying to an 80 x 60 slot gives 0.1 on both.
  // A window without width or height uses 1, which avoids dividing by zero.
  const double sx = from.size.width > 0 ? to.size.width / from.size.width : 1;
  const double sy = from.size.height > 0 ? to.size.height / from.size.height : 1;
  pose(from, 0, 1, 1);
  pose(from, kLift, kLiftScale, kLiftScale);
  pose(to, 0, sx, sy);
  pose(to, 0, kBounce * sx, kBounce * sy);
  // Edges are rounded outward, so nothing painted is cut, and then held to the screen. An 800 x
  // 600 window at (100, 100) and an 80 x 60 slot at (1000, 700) give x from 52 to 1086.144 and y
  // from 70 to 767.698; after smoothing and rounding, the box is 1039 x 702 at (50, 68).
  x0 = std::max(std::floor(x0 - kSmoothing), screen.origin.x);
  y0 = std::max(std::floor(y0 - kSmoothing), screen.origin.y);
  x1 = std::min(std::ceil(x1 + kSmoothing), screen.origin.x + screen.size.width);
  y1 = std::min(std::ceil(y1 + kSmoothing), screen.origin.y + screen.size.height);
  // Also catches a NaN window size: std::min and std::max then keep the infinite start values, and
  // the box is still inside out.
  if (!(x1 > x0 && y1 > y0)) return screen;
  return platform::Rect{{x0, y0}, {x1 - x0, y1 - y0}};
}

std::string fly_geometry_json(const OverlayFrame& overlay, const platform::AppshotWindow& window,
                              const ComposerSlot& slot, platform::Point main_window_origin) {
  core::JsonValue g = core::JsonValue::object();
  auto rect = [](double x, double y, double w, double h) {
    // Keys are set in ascending order by hand, here and in the outer object, since sorted_payload
    // is not used.
    core::JsonValue r = core::JsonValue::object();
    r["height"] = core::JsonValue::parse(finite_or_null(h).dump());
    r["width"] = core::JsonValue::parse(finite_or_null(w).dump());
    r["x"] = core::JsonValue::parse(finite_or_null(x).dump());
    r["y"] = core::JsonValue::parse(finite_or_null(y).dump());
    return r;
  };
  // The slot goes to the screen first, then into the overlay: slot (300, 600), main window (100,
  // 50) and overlay (50, 68) give (350, 582).
  g["dst"] = rect(slot.x + main_window_origin.x - overlay.x, slot.y + main_window_origin.y - overlay.y, slot.width,
                  slot.height);
  g["durationMs"] = kFlyDurationMs;
  g["radius"] = kFlyRadius;
  // The window is already in screen points, so only the overlay's origin is taken off.
  g["src"] = rect(window.x - overlay.x, window.y - overlay.y, window.width, window.height);
  return g.dump();
}

}  // namespace appshots
