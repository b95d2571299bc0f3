/*
 * Turns reports of both keys being down into single captures, and gets the key listener installed
 * when the system may first have to grant access. The setup path installs directly on the main
 * thread; the page's request runs off it, posts the same install there and waits a bounded time.
 * Process-wide atomics link the two paths and feed the status. Steps of the access request are
 * both printed and written to the event log.
 */
#include "appshots/hotkey.h"

#include <atomic>
#include <future>
#include <iostream>

#include "shell_records/dev_channel.h"
#include "shell_records/shell_event_log.h"

namespace appshots {
namespace {

std::atomic<bool> g_tap_installed{false};
std::atomic<bool> g_press_latched{false};
std::atomic<bool> g_access_requested{false};
// Set when the preflight said yes but the install still failed. Until an install made by the
// access request succeeds, the status no longer takes the preflight's word.
std::atomic<bool> g_grant_unconfirmed{false};

enum class InstallOutcome { installed, timed_out, failed };
struct InstallResult {
  InstallOutcome outcome = InstallOutcome::failed;
  std::string error;
};

// Absent values are written as explicit nulls, so the keys stay the same from record to record.
// The frame's pid is removed before either sink gets the record.
void write_hotkey_access_record(const HotkeyEnv& env, std::string_view level, std::string_view reason,
                                std::optional<std::uint64_t> elapsed_ms, std::optional<std::string> error) {
  nlohmann::json record = wendle::shell_app_event_frame(env.identity, level, kHotkeyAccessEvent,
                                                        "appshots hotkey access request handled");
  record["appVersion"] = env.identity.app_version.empty() ? nlohmann::json() : nlohmann::json(env.identity.app_version);
  record["reasonCode"] = reason;
  record["elapsedMs"] = elapsed_ms ? nlohmann::json(*elapsed_ms) : nlohmann::json();
  record["error"] = error ? nlohmann::json(*error) : nlohmann::json();
  record.erase("pid");
  if (env.append_record) {
    env.append_record(record);
  } else {
    wendle::append_shell_event_line(env.identity, std::move(record));
  }
}

void say(const HotkeyEnv& env, const std::string& line) {
  if (env.capture) {
    env.capture->write_line(line);
  } else {
    std::cerr << line << '\n';
  }
}

// With no probes, or a probe that has no answer, access counts as granted, so the install attempt
// itself becomes the test.
bool preflight(const HotkeyEnv& env) {
  if (!env.probes) return true;
  return env.probes->preflight_listen_event_access().value_or(true);
}

InstallResult install_appshot_hotkey_on_main(const HotkeyEnv& env) {
  auto promise = std::make_shared<std::promise<core::Status>>();
  auto future = promise->get_future();
  // The job holds its own copies of env and of the promise pointer, because it may run after the
  // wait below has given up and this call has returned. Such a late install still takes effect and
  // sets the installed flag.
  auto posted = env.capture->app->post_to_main([env, promise] { promise->set_value(install_appshot_hotkey_tap(env)); });
  if (!posted) return {InstallOutcome::failed, fmt::format("schedule hotkey install on main thread failed: {}", posted.error())};
  // On the main thread this would wait in vain, since the posted job needs that thread to run.
  if (future.wait_for(env.install_wait) != std::future_status::ready) return {InstallOutcome::timed_out, {}};
  core::Status result;
  try {
    result = future.get();
  } catch (const std::exception& e) {
    return {InstallOutcome::failed, fmt::format("hotkey install result channel failed: {}", e.what())};
  }
  if (!result) return {InstallOutcome::failed, result.error().text()};
  return {InstallOutcome::installed, {}};
}

void report_hotkey_install_outcome(const HotkeyEnv& env, const InstallResult& r) {
  if (r.outcome == InstallOutcome::timed_out) {
    say(env, "[appshot-hotkey] reason=install_timeout_5s");
    write_hotkey_access_record(env, "error", "install_timeout_5s", std::nullopt, std::nullopt);
  } else if (r.outcome == InstallOutcome::failed) {
    say(env, fmt::format("[appshot-hotkey] reason=install_failed error={}", r.error));
    write_hotkey_access_record(env, "error", "install_failed", std::nullopt, r.error);
  }
}

void request_hotkey_access_once(const HotkeyEnv& env) {
  if (g_access_requested.load(std::memory_order_acquire)) {
    say(env, "[appshot-hotkey] reason=request_latched_skip");
    write_hotkey_access_record(env, "warn", "request_latched_skip", std::nullopt, std::nullopt);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  const std::optional<bool> answer = env.probes ? env.probes->request_listen_event_access() : std::nullopt;
  const auto end = std::chrono::steady_clock::now();
  // Set after whatever answer came, a refusal or a missing one included, so later requests in this
  // process take the skip branch above.
  g_access_requested.store(true, std::memory_order_release);
  const auto elapsed =
      end < start ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
  // No answer (also the result of missing probes) and a plain refusal differ only in the reason
  // code; neither goes on to the install.
  if (!answer || !*answer) {
    const std::string_view code = !answer ? "request_symbol_missing" : "request_returned_false";
    say(env, fmt::format("[appshot-hotkey] reason={} elapsed_ms={}", code, elapsed));
    write_hotkey_access_record(env, "warn", code, elapsed, std::nullopt);
    return;
  }
  say(env, fmt::format("[appshot-hotkey] reason={} elapsed_ms={}", "request_granted", elapsed));
  write_hotkey_access_record(env, "info", "request_granted", elapsed, std::nullopt);
  const InstallResult r = install_appshot_hotkey_on_main(env);
  if (r.outcome == InstallOutcome::installed) {
    g_grant_unconfirmed.store(false, std::memory_order_release);
  } else {
    report_hotkey_install_outcome(env, r);
  }
}

}  // namespace

core::JsonValue hotkey_status_json(const AppshotsHotkeyStatus& status) {
  core::JsonValue out = core::JsonValue::object();
  out["permissionGranted"] = status.permissionGranted;
  out["tapInstalled"] = status.tapInstalled;
  out["devChannel"] = status.devChannel;
  return out;
}

// "Cmd" gives "LeftCmd+RightCmd"; the index 0 lets one argument fill both places.
std::string hotkey_name(std::string_view key) { return fmt::format("Left{0}+Right{0}", key); }

void on_appshot_hotkey_change(const AppshotContextPtr& ctx, bool both_down, std::string_view key) {
  if (!both_down) {
    g_press_latched.store(false, std::memory_order_release);
    return;
  }
  // The exchange lets only the first report of a hold through. The latch is taken before the
  // enabled check, so switching the hotkey on while the keys are held starts nothing until they
  // are released and pressed again.
  if (g_press_latched.exchange(true, std::memory_order_acq_rel)) return;
  if (!appshot_hotkey_enabled().load(std::memory_order_acquire)) return;
  ctx->write_line(fmt::format("[appshot-hotkey] 左右 {} 触发 Appshot", key));
  spawn_appshot_capture(ctx);
}

core::Status install_appshot_hotkey_tap(const HotkeyEnv& env) {
  // A repeated install succeeds without touching the tap, so the handler keeps the capture context
  // of the first one.
  if (g_tap_installed.load(std::memory_order_acquire)) return core::ok();
  if (!env.tap) return core::fail(std::string(kTapCreateError));
  AppshotContextPtr ctx = env.capture;
  const std::string key(env.tap->key_name());
  auto installed =
      env.tap->install([ctx, key](bool both_down) { on_appshot_hotkey_change(ctx, both_down, key); });
  if (!installed) {
    say(env, fmt::format("[appshot-hotkey] {}", installed.error()));
    // The Command keys' text names macOS's event tap and permissions; the
    // Super keys are read from the X server, whose own reason is given.
    if (key != "Cmd") return core::fail("创建左右 {} 键的监听失败：{}", key, installed.error());
    return core::fail(std::string(kTapCreateError));
  }
  g_tap_installed.store(true, std::memory_order_release);
  say(env, fmt::format("[appshot-hotkey] {} 热键已启用", hotkey_name(key)));
  return core::ok();
}

AppshotsHotkeyStatus compute_hotkey_status(const HotkeyEnv& env) {
  AppshotsHotkeyStatus status;
  status.tapInstalled = g_tap_installed.load(std::memory_order_acquire);
  const bool pre = preflight(env) && !g_grant_unconfirmed.load(std::memory_order_acquire);
  // An installed tap proves access whatever the preflight says. If the preflight is true but the
  // install failed, pre is false, and permissionGranted stays false until a tap is in.
  status.permissionGranted = status.tapInstalled || pre;
  status.devChannel = wendle::parse_dev_channel_slot(env.identity.bundle_id).has_value();
  return status;
}

AppshotsHotkeyStatus run_hotkey_access_request(const HotkeyEnv& env) {
  if (preflight(env)) {
    say(env, "[appshot-hotkey] reason=already_granted_install");
    write_hotkey_access_record(env, "info", "already_granted_install", std::nullopt, std::nullopt);
    const InstallResult r = install_appshot_hotkey_on_main(env);
    if (r.outcome == InstallOutcome::installed) {
      g_grant_unconfirmed.store(false, std::memory_order_release);
    } else if (r.outcome == InstallOutcome::timed_out) {
      // A timeout does not show whether the grant works, so the unconfirmed flag is left as it
      // was.
      report_hotkey_install_outcome(env, r);
    } else {
      // Read before the request below, which sets this flag: the reason code must tell whether
      // this run may still ask.
      const bool requested = g_access_requested.load(std::memory_order_acquire);
      // Has to come before the request, because a grant followed by a good install clears the flag
      // inside that call.
      g_grant_unconfirmed.store(true, std::memory_order_release);
      const std::string_view code =
          requested ? "preflight_true_install_failed_latched_skip" : "preflight_true_install_failed";
      say(env, fmt::format("[appshot-hotkey] reason={} error={}", code, r.error));
      write_hotkey_access_record(env, "warn", code, std::nullopt, r.error);
      if (!requested) request_hotkey_access_once(env);
    }
  } else {
    request_hotkey_access_once(env);
  }
  // Computed last, so the page sees the flags as this request left them.
  return compute_hotkey_status(env);
}

void reset_appshot_hotkey_state_for_tests() {
  g_tap_installed.store(false);
  g_press_latched.store(false);
  g_access_requested.store(false);
  g_grant_unconfirmed.store(false);
}

}  // namespace appshots
