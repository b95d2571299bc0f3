/*
 * Turns a click on a notification into a page event, or holds it in a queue until the page can
 * take it. The install creates one queue and shares it among the click handler, the ready listener
 * and a timer. The queue's mutex guards both the waiting clicks and the ready flag, so each click
 * is either queued before the release or emitted directly after it. Whichever release comes first
 * opens the queue for good. Emits happen outside the lock, and their failures are only printed.
 */
#include "native_notification/notification_delegate.h"

#include <optional>

#include <unistd.h>

#include <iostream>
#include <thread>

#include "native_notification/notification_post.h"
#include "core/workers.h"
#include "shell_records/shell_event_log.h"

namespace wendle {
namespace {

constexpr std::string_view kWarn = "[native_notification] WARN ";

core::Clock& clock_of(const NotificationDelegateContext& context) {
  return context.clock ? *context.clock : core::real_clock();
}

void warn(std::string_view text) { std::cerr << kWarn << text << '\n' << std::flush; }

core::Status emit_click(const NotificationDelegateContext& context, const NotificationClickPayload& payload) {
  if (!context.app) return core::fail("the application is gone");
  return context.app->emit(kNotificationClickedEvent, notification_click_payload_json(payload));
}

// Called only when at least one click was released, so an ordinary start without early clicks
// leaves no record.
void write_release_record(const NotificationDelegateContext& context, std::string_view via, std::size_t count) {
  const bool timed_out = via == kViaReadyTimeout;
  nlohmann::json record = shell_app_event_frame(
      context.identity, timed_out ? "warn" : "info", "notification-click-released",
      fmt::format("released {} queued notification click(s) via {}", count, via), clock_of(context));
  record["details"] = {{"reason", via}, {"releasedCount", count}};
  record["pid"] = static_cast<std::int64_t>(::getpid());
  // The port is asked for at release time, not at install, and the key is left out when no source
  // was given.
  if (context.web_port) record["webPort"] = context.web_port();
  append_shell_event_line(context.identity, std::move(record));
}

}  // namespace

core::JsonValue notification_click_payload_json(const NotificationClickPayload& payload) {
  core::JsonValue out = core::JsonValue::object();
  out["id"] = payload.id;
  if (payload.session_id) out["sessionId"] = *payload.session_id;
  return out;
}

std::optional<NotificationClickPayload> click_payload_from_user_info(const platform::UserInfo& info) {
  auto id = info.find(std::string(kNotificationIdKey));
  if (id == info.end() || id->second.empty()) return std::nullopt;
  NotificationClickPayload payload{id->second, std::nullopt};
  auto session = info.find(std::string(kNotificationSessionKey));
  // An empty session counts as absent, so the page gets no sessionId key instead of an empty one.
  if (session != info.end() && !session->second.empty()) payload.session_id = session->second;
  return payload;
}

void handle_notification_click(const NotificationDelegateContext& context,
                               const std::shared_ptr<NotificationClickQueue>& queue,
                               const platform::UserInfo& info) {
  auto payload = click_payload_from_user_info(info);
  // A notification posted without an id touches nothing.
  if (!payload) return;
  // A window that cannot be brought forward costs only a warning; the click is still queued or
  // emitted.
  if (!context.app || !context.bring_forward || !context.bring_forward(*context.app)) {
    warn("notification-click focus failed");
  }
  bool emit_now = false;
  {
    // Testing the flag and queueing are one step under the lock. Otherwise a release could empty
    // the queue in between and the click would stay behind in it.
    std::lock_guard lock(queue->mutex);
    if (queue->page_ready) emit_now = true;
    else queue->pending_clicks.push_back(*payload);
  }
  if (!emit_now) return;
  if (auto emitted = emit_click(context, *payload); !emitted) {
    warn(fmt::format("notification-click emit failed: {}", emitted.error()));
  }
}

void release_queued_notification_clicks(const NotificationDelegateContext& context,
                                        const std::shared_ptr<NotificationClickQueue>& queue, std::string_view via,
                                        core::Clock::TimePoint installed_at) {
  const bool timed_out = via == kViaReadyTimeout;
  std::vector<NotificationClickPayload> taken;
  {
    std::lock_guard lock(queue->mutex);
    if (timed_out) {
      // The cast drops fractions: 4.9 s counts as 4 and returns, 5.0 s counts as 5 and goes on.
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock_of(context).now() - installed_at);
      // If the page reported ready first, the timer leaves without a warning or a record.
      if (waited < kClickReadyTimeout || queue->page_ready) return;
    }
    queue->page_ready = true;
    // The swap empties the shared queue while the lock is held, so a second release finds nothing
    // and no click is emitted twice.
    taken.swap(queue->pending_clicks);
  }
  if (timed_out) warn(fmt::format("{}: released {} queued click(s)", via, taken.size()));
  if (!taken.empty()) write_release_record(context, via, taken.size());
  // Oldest click first; one failed emit does not stop the rest, and a failed click is not queued
  // again.
  for (const auto& payload : taken) {
    if (auto emitted = emit_click(context, payload); !emitted) {
      warn(fmt::format("{} notification-click emit failed: {}", timed_out ? "timed-out" : "queued", emitted.error()));
    }
  }
}

core::Result<std::shared_ptr<NotificationClickQueue>> install_notification_delegate_on_main(
    const NotificationDelegateContext& context) {
  // Both checks come before anything is registered, so a failed install leaves no listener or
  // handler behind.
  if (!context.app) return core::fail("no application to deliver clicks to");
  if (!context.centre) return core::fail("delegate missing after setDelegate");
  const auto installed_at = clock_of(context).now();
  auto queue = std::make_shared<NotificationClickQueue>();

  // Stays registered for the whole run; later events find the queue empty.
  // The application keeps its listeners and the centre its click handler:
  // both reach the application weakly and the centre not at all, or each
  // would keep the other alive for ever.
  NotificationDelegateContext rest = context;
  rest.app.reset();
  rest.centre.reset();
  // Builds a full context for one event. The application is held only while that event is handled,
  // and once it is gone the event is ignored.
  auto with_app = [rest, weak_app = std::weak_ptr<platform::Application>(context.app)]()
      -> std::optional<NotificationDelegateContext> {
    auto app = weak_app.lock();
    if (!app) return std::nullopt;
    NotificationDelegateContext full = rest;
    full.app = std::move(app);
    return full;
  };
  context.app->listen(std::string(kClickReleaseEvent), [with_app, queue, installed_at](const platform::PageEvent&) {
    if (auto full = with_app()) release_queued_notification_clicks(*full, queue, kViaRendererReady, installed_at);
  });
  context.centre->set_click_handler([with_app, queue](const platform::UserInfo& info) {
    if (auto full = with_app()) handle_notification_click(*full, queue, info);
  });

  // The release timer holds the clock and the queue for its one release.
  core::Clock& clock = clock_of(context);
  const auto elapsed = clock.now() - installed_at;
  // Takes off the time the install itself has used: 0.2 s gone leaves 4.8 s. It never goes below
  // zero, so a slow install makes the release due at once.
  const auto left = elapsed < kClickReadyTimeout ? kClickReadyTimeout - elapsed : core::Clock::Duration::zero();
  // An answer of 0 means that no timer was started.
  if (core::workers().after("notification click release", context.clock, left, [context, queue, installed_at] {
        release_queued_notification_clicks(context, queue, kViaReadyTimeout, installed_at);
      }) == 0) {
    // The listener already works; only the time-out release is lost.
    warn("notification-click release timer failed to start: the shell is shutting down");
  }
  return queue;
}

void install_notification_delegate_guarded(const NotificationDelegateContext& context) {
  // Shared by every caller in the process. A failed install uses up the one attempt too, because
  // no exception leaves the lambda and call_once counts it as done.
  static std::once_flag once;
  std::call_once(once, [&] {
    try {
      auto installed = install_notification_delegate_on_main(context);
      if (!installed) warn(fmt::format("delegate install failed: {}", installed.error()));
    } catch (...) {
      warn("delegate install failed: Objective-C exception");
    }
  });
}

}  // namespace wendle
