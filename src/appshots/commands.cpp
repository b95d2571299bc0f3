/*
 * Builds the table of appshot page commands and the two bundles they hand on, the capture context
 * and the hotkey environment. Both are assembled afresh from the managed states whenever a command
 * needs them. Handlers check their arguments, call into the capture, hotkey, file or
 * front-application code, and return JSON, null where there is nothing to report. The on/off
 * switches are process-wide atomics rather than managed state.
 */
#include "appshots/commands.h"


#include "appshots/appshot_files.h"
#include "appshots/appshots_state.h"
#include "appshots/capture_flow.h"
#include "appshots/frontmost_record.h"
#include "appshots/ocr_recogniser.h"
#include "appshots/text_extraction.h"
#include "context/context.h"
#include "native_desktop/voice_capture.h"
#include "platform/services.h"

namespace wendle {

// The commands that come here declare `platform::Services`.
appshots::AppshotContextPtr appshot_context(const AppHandle& app, const StateRegistry& states) {
  auto ctx = std::make_shared<appshots::AppshotContext>();
  ctx->app = app;
  if (auto services = states.get<platform::Services>()) ctx->desktop = services->appshot_desktop;
  ctx->state = states.get<AppshotsState>();
  // The context keeps its own default overlay when none is registered; assigning a null result
  // here would overwrite it.
  if (auto overlay = states.get<appshots::AppshotOverlayState>()) ctx->overlay = std::move(overlay);
  ctx->resource_dir = [] { return native_desktop::shell_resource_dir(); };
  // The aliasing constructor with an empty owner gives a pointer that owns nothing. The recogniser
  // is a function-local static, so dropping the last copy of the context must not delete it.
  ctx->recogniser = std::shared_ptr<appshots::OcrRecogniser>(std::shared_ptr<void>(), &appshots::shell_ocr_recogniser());
  return ctx;
}

// Each part is filled only when its state is registered. The hotkey code allows for gaps: a null
// tap makes the install fail, and null probes count as access already granted.
appshots::HotkeyEnv appshot_hotkey_env(const AppHandle& app, const StateRegistry& states) {
  appshots::HotkeyEnv env;
  env.capture = appshot_context(app, states);
  if (auto services = states.get<platform::Services>()) {
    env.tap = services->appshot_hotkey;
    env.probes = services->permission_probes;
  }
  if (auto context = states.get<Context>()) {
    env.identity = ShellIdentity{context->config.identifier, context->config.version, context->config.product_name};
  }
  return env;
}

// The caller's identity replaces whatever the Context gave, so the install does not depend on a
// registered Context for it.
core::Status install_appshot_hotkey(const AppHandle& app, const StateRegistry& states, ShellIdentity identity) {
  auto env = appshot_hotkey_env(app, states);
  env.identity = std::move(identity);
  return appshots::install_appshot_hotkey_tap(env);
}

namespace {

struct TriggerForPidArgs {
  std::int32_t pid = 0;
  static auto json_record() {
    return core::record<TriggerForPidArgs>("TriggerForPidArgs", core::field("pid", &TriggerForPidArgs::pid));
  }
};
struct ImagePathArgs {
  std::string path;
  static auto json_record() { return core::record<ImagePathArgs>("ImagePathArgs", core::field("path", &ImagePathArgs::path)); }
};
struct RequestIdArgs {
  std::string requestId;
  static auto json_record() {
    return core::record<RequestIdArgs>("RequestIdArgs", core::field("requestId", &RequestIdArgs::requestId));
  }
};
struct ComposerSlotArgs {
  SlotRect slot;
  static auto json_record() { return core::record<ComposerSlotArgs>("ComposerSlotArgs", core::field("slot", &ComposerSlotArgs::slot)); }
};
struct EnabledArgs {
  bool enabled = false;
  static auto json_record() { return core::record<EnabledArgs>("EnabledArgs", core::field("enabled", &EnabledArgs::enabled)); }
};
struct TargetSessionArgs {
  bool newSession = false;
  static auto json_record() {
    return core::record<TargetSessionArgs>("TargetSessionArgs", core::field("newSession", &TargetSessionArgs::newSession));
  }
};

}  // namespace

// Each handler that goes through the managed states names platform::Services or AppshotsState in
// its uses declaration; a new one should do the same.
CommandList appshots_commands() {
  using core::JsonValue;
  using Answer = core::Result<JsonValue>;
  CommandList list;

  list.push_back(command("appshots_trigger", kRunInline, [](CommandCall& call) -> Answer {
    appshots::spawn_appshot_capture(appshot_context(call.app(), call.states()));
    return JsonValue();
  }).uses<platform::Services>());
  list.push_back(command("appshots_last_front_app", kRunInline, [](CommandCall&) -> Answer { return last_front_app_status(); }));
  list.push_back(command<TriggerForPidArgs>("appshots_trigger_for_pid", kRunInline,
                                            [](CommandCall& call, const TriggerForPidArgs& a) -> Answer {
    // Zero and negative numbers name no single process (kill takes them as process groups), so 1
    // is the lowest pid let through.
    if (a.pid < 1) return core::fail("Appshots target pid must be positive");
    // A name goes along only when the front record is of this very pid: with 812 asked for and 640
    // recorded, the capture gets none.
    appshots::spawn_appshot_capture_for_pid(appshot_context(call.app(), call.states()), a.pid,
                                            last_front_app_name_for_pid(a.pid));
    return JsonValue();
  }).uses<platform::Services>());
  // Paths from pages reach only the shots of the appshots folder.
  list.push_back(command<ImagePathArgs>("appshots_read_image_data_url", kRunInline,
                                        [](CommandCall&, const ImagePathArgs& a) -> Answer {
    auto dir = appshots::ensure_appshots_dir();
    if (!dir) return core::fail(dir.error());
    auto url = appshots::read_confined_image_data_url(a.path, *dir);
    if (!url) return core::fail(url.error());
    return JsonValue(std::move(*url));
  }));
  list.push_back(command<RequestIdArgs>("appshots_read_image_data_url_by_id", kRunInline,
                                        [](CommandCall&, const RequestIdArgs& a) -> Answer {
    const std::string& id = a.requestId;
    // C path functions stop at a NUL, so an id holding one could name a shorter file than the
    // string that was checked. It is refused first, with its own message.
    if (id.find('\0') != std::string::npos) {
      return core::fail(appshots::read_error("request id contained an unexpected NUL byte"));
    }
    // The id is about to be joined to the folder, and joining an absolute path with operator/
    // would drop the folder altogether.
    if (!appshots::is_plain_request_id(id)) {
      return core::fail(appshots::read_error("the request id is not a plain file name"));
    }
    auto dir = appshots::ensure_appshots_dir();
    if (!dir) return core::fail(dir.error());
    // The id "a1" asks for "a1.png" in the folder, through the same confined reader that serves
    // paths from pages.
    auto url = appshots::read_confined_image_data_url((*dir / (id + ".png")).string(), *dir);
    if (!url) return core::fail(url.error());
    return JsonValue(std::move(*url));
  }));
  list.push_back(command<ComposerSlotArgs>("appshots_report_composer_slot", kRunInline,
                                           [](CommandCall& call, const ComposerSlotArgs& a) -> Answer {
                   const auto& slot = a.slot;
                   // The initialiser is positional: if the fields of ComposerSlot changed order,
                   // this would still compile and swap the values.
                   call.state<AppshotsState>()->report_composer_slot(
                       appshots::ComposerSlot{slot.x, slot.y, slot.width, slot.height});
                   return JsonValue();
                 }).uses<AppshotsState>());
  list.push_back(command<EnabledArgs>("appshots_set_enabled", kRunInline, [](CommandCall&, const EnabledArgs& a) -> Answer {
    // The tap stays installed. Its handler loads this flag with acquire at each press, so a change
    // counts from the next press on.
    appshots::appshot_hotkey_enabled().store(a.enabled, std::memory_order_release);
    // The models cost memory only while appshots are wanted.
    if (!a.enabled) appshots::shell_ocr_recogniser().stop();
    return JsonValue();
  }));
  list.push_back(command<RequestIdArgs>("appshots_skip_motion", kRunInline,
                                        [](CommandCall& call, const RequestIdArgs& a) -> Answer {
                   call.state<AppshotsState>()->skip_motion(a.requestId);
                   return JsonValue();
                 }).uses<AppshotsState>());
  list.push_back(command<TargetSessionArgs>("appshots_set_target_session", kRunInline,
                                            [](CommandCall&, const TargetSessionArgs& a) -> Answer {
    appshots::appshot_target_session_new().store(a.newSession, std::memory_order_release);
    return JsonValue();
  }));
  list.push_back(command<EnabledArgs>("appshots_set_motion_enabled", kRunInline,
                                      [](CommandCall&, const EnabledArgs& a) -> Answer {
    appshots::appshot_motion_enabled().store(a.enabled, std::memory_order_release);
    return JsonValue();
  }));
  list.push_back(command("appshots_hotkey_status", kRunInline, [](CommandCall& call) -> Answer {
    return appshots::hotkey_status_json(appshots::compute_hotkey_status(appshot_hotkey_env(call.app(), call.states())));
  }).uses<platform::Services>());
  // Runs async because the request waits for a job posted to the main thread. Waiting on that
  // thread itself would hold the job back until the install wait ran out.
  list.push_back(command("appshots_request_hotkey_access", kRunAsync, [](CommandCall& call) -> Answer {
    return appshots::hotkey_status_json(
        appshots::run_hotkey_access_request(appshot_hotkey_env(call.app(), call.states())));
  }).uses<platform::Services>());
  return list;
}

}  // namespace wendle
