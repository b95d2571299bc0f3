/*
 * Connects the router's appshots commands, and the hotkey set-up, to the capture, OCR and
 * file-reading code. Captures and hotkey calls get a context or environment built afresh from the
 * app handle and the state registry, so they see what is registered at that moment. The switches
 * for enabled, target session and motion are process-wide atomics, written here with release
 * order. The enabled switch also decides whether the OCR recogniser runs, both at hotkey
 * installation and whenever the setting changes.
 */
#include "main/appshots_commands.h"

#include <iostream>

#include "appshots/appshot_files.h"
#include "appshots/appshots_state.h"
#include "appshots/capture_flow.h"
#include "appshots/ocr_recogniser.h"
#include "appshots/text_extraction.h"
#include "context/context.h"
#include "main/frontmost_record.h"
#include "main/router_records.h"
#include "native_desktop/voice_capture.h"
#include "platform/services.h"

namespace wendle {

// Each call makes a new context, while the AppshotsState inside it is the shared one from the
// registry. Without registered Services the desktop keeps its default value. The resource
// directory is stored as a function, so it is looked up when called, not here.
appshots::AppshotContextPtr appshot_context(const AppHandle& app, const StateRegistry& states) {
  auto ctx = std::make_shared<appshots::AppshotContext>();
  ctx->app = app;
  if (auto services = states.get<platform::Services>()) ctx->desktop = services->appshot_desktop;
  ctx->state = states.get<AppshotsState>();
  ctx->resource_dir = [] { return native_desktop::shell_resource_dir(); };
  return ctx;
}

// Services and Context are both optional: whatever is not registered leaves its fields at their
// defaults, and the environment is still returned.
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

// Best effort: with no OCR program found it does nothing, and a failed start is only logged, so
// neither stops the caller from going on.
static void start_ocr_recogniser() {
  if (auto program = appshots::find_vision_ocr_program(native_desktop::shell_resource_dir())) {
    if (auto started = appshots::shell_ocr_recogniser().start(*program); !started) {
      std::cerr << "[appshot] vision-ocr --serve: " << started.error() << '\n';
    }
  }
}

// The returned status is that of the hotkey tap alone; trouble starting the recogniser does not
// show in it.
core::Status install_appshot_hotkey_for(const RuntimePtr& rt) {
  // Appshots start enabled: keep the recogniser warm for the first capture.
  if (appshots::appshot_hotkey_enabled().load(std::memory_order_acquire)) start_ocr_recogniser();
  auto env = appshot_hotkey_env(rt->app, *rt->states);
  // The runtime's own identity replaces the one taken from the Context, so installation does not
  // depend on a Context being registered.
  env.identity = rt->identity;
  return appshots::install_appshot_hotkey_tap(env);
}

void set_appshots_command_handlers(CommandHandlers& handlers) {
  using core::JsonValue;
  using Answer = core::Result<JsonValue>;

  handlers.set("appshots_trigger", [](CommandArgs& args) -> Answer {
    // The empty answer carries no result of the capture.
    appshots::spawn_appshot_capture(appshot_context(args.app(), args.states()));
    return JsonValue();
  });
  handlers.set("appshots_trigger_for_pid", [](CommandArgs& args) -> Answer {
    const std::int32_t pid = args.get<std::int32_t>("pid");
    // Zero and negative values are turned away before anything is spawned; 1 is the lowest pid
    // accepted.
    if (pid < 1) return core::fail("Appshots target pid must be positive");
    appshots::spawn_appshot_capture_for_pid(appshot_context(args.app(), args.states()), pid,
                                            last_front_app_name_for_pid(pid));
    return JsonValue();
  });
  handlers.set("appshots_last_front_app", [](CommandArgs&) -> Answer { return last_front_app_status(); });
  // Paths from pages reach only the shots of the appshots folder.
  handlers.set("appshots_read_image_data_url", [](CommandArgs& args) -> Answer {
    const std::string& path = args.get<std::string>("path");
    // The folder is both created if need be and used as the boundary for the read, so a failure
    // here ends the command before the path is touched.
    auto dir = appshots::ensure_appshots_dir();
    if (!dir) return core::fail(dir.error());
    auto url = appshots::read_confined_image_data_url(path, *dir);
    if (!url) return core::fail(url.error());
    return JsonValue(std::move(*url));
  });
  handlers.set("appshots_read_image_data_url_by_id", [](CommandArgs& args) -> Answer {
    const std::string& id = args.get<std::string>("requestId");
    // Checked ahead of the plain-name test so that a NUL byte gets its own message.
    if (id.find('\0') != std::string::npos) {
      return core::fail(appshots::read_error("request id contained an unexpected NUL byte"));
    }
    if (!appshots::is_plain_request_id(id)) {
      return core::fail(appshots::read_error("the request id is not a plain file name"));
    }
    auto dir = appshots::ensure_appshots_dir();
    if (!dir) return core::fail(dir.error());
    // The id becomes a file name in the folder: "abc" is read from abc.png. The path still goes
    // through the same confined reader as paths given by the caller.
    auto url = appshots::read_confined_image_data_url((*dir / (id + ".png")).string(), *dir);
    if (!url) return core::fail(url.error());
    return JsonValue(std::move(*url));
  });
  handlers.set("appshots_report_composer_slot", [](CommandArgs& args) -> Answer {
    auto state = args.state<AppshotsState>();
    const auto& slot = args.get<SlotRect>("slot");
    state->report_composer_slot(appshots::ComposerSlot{slot.x, slot.y, slot.width, slot.height});
    return JsonValue();
  });
  handlers.set("appshots_skip_motion", [](CommandArgs& args) -> Answer {
    auto state = args.state<AppshotsState>();
    state->skip_motion(args.get<std::string>("requestId"));
    return JsonValue();
  });
  handlers.set("appshots_set_enabled", [](CommandArgs& args) -> Answer {
    const bool enabled = args.get<bool>("enabled");
    // This store pairs with the acquire load in install_appshot_hotkey_for. It comes before the
    // recogniser is started or stopped, and stays in force even if that start fails.
    appshots::appshot_hotkey_enabled().store(enabled, std::memory_order_release);
    // The models cost memory only while appshots are wanted.
    if (enabled) {
      start_ocr_recogniser();
    } else {
      appshots::shell_ocr_recogniser().stop();
    }
    return JsonValue();
  });
  handlers.set("appshots_set_target_session", [](CommandArgs& args) -> Answer {
    appshots::appshot_target_session_new().store(args.get<bool>("newSession"), std::memory_order_release);
    return JsonValue();
  });
  handlers.set("appshots_set_motion_enabled", [](CommandArgs& args) -> Answer {
    appshots::appshot_motion_enabled().store(args.get<bool>("enabled"), std::memory_order_release);
    return JsonValue();
  });
  handlers.set("appshots_hotkey_status", [](CommandArgs& args) -> Answer {
    // The identity here comes from the registered Context, unlike at installation, where the
    // runtime supplies it.
    return appshots::hotkey_status_json(appshots::compute_hotkey_status(appshot_hotkey_env(args.app(), args.states())));
  });
  // Asynchronous: the router runs it as a task of the async run time.
  handlers.set("appshots_request_hotkey_access", [](CommandArgs& args) -> Answer {
    // Answers in the same JSON form as appshots_hotkey_status, so a caller can handle both alike.
    return appshots::hotkey_status_json(
        appshots::run_hotkey_access_request(appshot_hotkey_env(args.app(), args.states())));
  });
}

}  // namespace wendle
