#include "main/router.h"

#include <algorithm>

#include "main/async_runtime.h"
#include "main/router_records.h"

namespace wendle {

// ---------------------------------------------------------------- reply

CallReply& CallReply::operator=(CallReply&& other) noexcept {
  if (this != &other) {
    if (sink_) send(core::fail("call was replaced before it was answered"));
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

CallReply::~CallReply() {
  if (sink_) send(core::fail("call ended without an answer"));
}

void CallReply::send(core::Result<core::JsonValue> answer) {
  auto sink = std::exchange(sink_, nullptr);
  if (sink) sink(std::move(answer));
}

// ---------------------------------------------------------------- table

namespace {

constexpr ArgSpec app_arg() { return {ArgKind::app}; }
constexpr ArgSpec window_arg() { return {ArgKind::window}; }
template <class T>
constexpr ArgSpec state_arg() {
  return {ArgKind::state, "state", true, state_key<T>()};
}
template <class T>
constexpr ArgSpec required(std::string_view key) {
  return {ArgKind::payload, key, true, nullptr, &decode_arg<T>};
}
template <class T>
constexpr ArgSpec optional(std::string_view key) {
  return {ArgKind::payload, key, false, nullptr, &decode_arg<T>};
}

using Text = std::string;
constexpr CommandMode kSync = CommandMode::sync;
constexpr CommandMode kAsync = CommandMode::async;

constexpr ArgSpec kApp[] = {app_arg()};
constexpr ArgSpec kUrl[] = {required<Text>("url")};
constexpr ArgSpec kCaptureScreenshot[] = {app_arg(), optional<ScreenshotCaptureRequest>("request")};
constexpr ArgSpec kAppDesktopState[] = {app_arg(), state_arg<NativeDesktopState>()};
constexpr ArgSpec kStartCollector[] = {app_arg(), state_arg<NativeDesktopState>(),
                                       optional<CollectorStartRequest>("request")};
constexpr ArgSpec kDesktopState[] = {state_arg<NativeDesktopState>()};
constexpr ArgSpec kListRecentEvents[] = {app_arg(), state_arg<NativeDesktopState>(),
                                         optional<std::uint64_t>("limit")};
constexpr ArgSpec kOpenSystemSettings[] = {required<OpenSystemSettingsRequest>("request")};
constexpr ArgSpec kUpdateAnalyzeText[] = {app_arg(), state_arg<NativeDesktopState>(),
                                          required<Text>("eventId"), required<Text>("analyzeText")};
constexpr ArgSpec kStartVoiceAec[] = {app_arg(), optional<Text>("inputDeviceLabel")};
constexpr ArgSpec kData[] = {required<Text>("data")};
constexpr ArgSpec kCommand[] = {required<Text>("command")};
constexpr ArgSpec kGetAppIcon[] = {required<Text>("query"), optional<std::uint32_t>("size")};
constexpr ArgSpec kPostNotification[] = {required<Text>("title"), required<Text>("body"),
                                         optional<Text>("id")};
constexpr ArgSpec kRetractNotification[] = {required<Text>("id")};
constexpr ArgSpec kSetShellLanguage[] = {app_arg(), required<Text>("lang")};
constexpr ArgSpec kTriggerForPid[] = {app_arg(), required<std::int32_t>("pid")};
constexpr ArgSpec kPath[] = {required<Text>("path")};
constexpr ArgSpec kRequestId[] = {required<Text>("requestId")};
constexpr ArgSpec kComposerSlot[] = {state_arg<AppshotsState>(), required<SlotRect>("slot")};
constexpr ArgSpec kEnabled[] = {required<bool>("enabled")};
constexpr ArgSpec kSkipMotion[] = {state_arg<AppshotsState>(), required<Text>("requestId")};
constexpr ArgSpec kNewSession[] = {required<bool>("newSession")};
constexpr ArgSpec kPipFrame[] = {app_arg(), required<Text>("dataUrl")};
constexpr ArgSpec kPipControls[] = {app_arg(), required<PipControlsPayload>("controls")};
constexpr ArgSpec kAppHaloState[] = {app_arg(), state_arg<AgentHaloState>()};
constexpr ArgSpec kHaloMode[] = {state_arg<AgentHaloState>(), required<Text>("mode")};
constexpr ArgSpec kHaloState[] = {state_arg<AgentHaloState>()};
constexpr ArgSpec kSetGlobalHotkeys[] = {
    app_arg(), state_arg<KeybindingHotkeysState>(),
    required<std::vector<KeybindingGlobalHotkeyInput>>("bindings")};
constexpr ArgSpec kRendererReady[] = {app_arg(), state_arg<MainWindowPresented>()};
constexpr ArgSpec kPipControl[] = {app_arg(), window_arg(), required<PipControlPayload>("payload")};

constexpr std::span<const ArgSpec> kNone{};

constexpr std::array<CommandSpec, kCommandCount> kCommands{{
    {"get_app_version", kSync, kApp},
    {"check_for_update", kAsync, kApp},
    {"install_update", kAsync, kApp},
    {"open_update_url", kSync, kUrl},
    {"shutdown_web_server_for_update", kSync, kApp},
    {"warm_compile_cache_after_install", kSync, kApp},
    {"desktop_get_capabilities", kAsync, kNone},
    {"desktop_get_permission_status", kAsync, kNone},
    {"desktop_get_frontmost_context", kAsync, kNone},
    {"desktop_capture_screenshot", kSync, kCaptureScreenshot},
    {"desktop_get_collector_status", kAsync, kAppDesktopState},
    {"desktop_start_collector", kSync, kStartCollector},
    {"desktop_stop_collector", kSync, kDesktopState},
    {"desktop_list_recent_events", kAsync, kListRecentEvents},
    {"desktop_open_system_settings", kSync, kOpenSystemSettings},
    {"desktop_update_analyze_text", kSync, kUpdateAnalyzeText},
    {"desktop_request_microphone_permission", kSync, kNone},
    {"desktop_start_audio_rec", kSync, kNone},
    {"desktop_stop_audio_rec", kSync, kNone},
    {"desktop_start_voice_aec", kSync, kStartVoiceAec},
    {"desktop_write_voice_aec_playback", kSync, kData},
    {"desktop_control_voice_aec", kSync, kCommand},
    {"desktop_stop_voice_aec", kSync, kNone},
    {"desktop_get_app_icon", kAsync, kGetAppIcon},
    {"post_system_notification", kAsync, kPostNotification},
    {"retract_system_notification", kAsync, kRetractNotification},
    {"set_shell_language", kSync, kSetShellLanguage},
    {"appshots_trigger", kSync, kApp},
    {"appshots_last_front_app", kSync, kNone},
    {"appshots_trigger_for_pid", kSync, kTriggerForPid},
    {"appshots_read_image_data_url", kSync, kPath},
    {"appshots_read_image_data_url_by_id", kSync, kRequestId},
    {"appshots_report_composer_slot", kSync, kComposerSlot},
    {"appshots_set_enabled", kSync, kEnabled},
    {"appshots_skip_motion", kSync, kSkipMotion},
    {"appshots_set_target_session", kSync, kNewSession},
    {"appshots_set_motion_enabled", kSync, kEnabled},
    {"appshots_hotkey_status", kSync, kApp},
    {"appshots_request_hotkey_access", kAsync, kApp},
    {"pip_show", kSync, kApp},
    {"pip_frame", kSync, kPipFrame},
    {"pip_controls", kSync, kPipControls},
    {"pip_hide", kSync, kApp},
    {"agent_halo_show", kSync, kAppHaloState},
    {"agent_halo_mode", kSync, kHaloMode},
    {"agent_halo_hide", kSync, kHaloState},
    {"keybindings_set_global_hotkeys", kSync, kSetGlobalHotkeys},
    {"renderer_ready", kSync, kRendererReady},
    {"pip_control", kSync, kPipControl},
}};

constexpr std::size_t kMinNameLength = 8;
constexpr std::size_t kMaxNameLength = 37;

// Command indices grouped by name length, each group in table order.
struct LengthIndex {
  std::array<std::uint8_t, kCommandCount> order{};
  std::array<std::uint8_t, kMaxNameLength + 2> start{};
};

constexpr LengthIndex build_length_index() {
  LengthIndex index;
  std::array<std::uint8_t, kMaxNameLength + 1> count{};
  for (const auto& command : kCommands) ++count[command.name.size()];
  for (std::size_t len = 0; len <= kMaxNameLength; ++len)
    index.start[len + 1] = static_cast<std::uint8_t>(index.start[len] + count[len]);
  auto next = index.start;
  for (std::size_t i = 0; i < kCommands.size(); ++i)
    index.order[next[kCommands[i].name.size()]++] = static_cast<std::uint8_t>(i);
  return index;
}

constexpr bool names_fit() {
  for (const auto& command : kCommands) {
    if (command.name.size() < kMinNameLength || command.name.size() > kMaxNameLength) return false;
    if (command.args.size() > 4) return false;
  }
  return true;
}
static_assert(names_fit(), "command names are 8 to 37 bytes and take at most 4 arguments");

constexpr LengthIndex kByLength = build_length_index();

}  // namespace

std::span<const CommandSpec, kCommandCount> command_table() { return kCommands; }

std::optional<std::size_t> find_command(std::string_view name) {
  const std::size_t len = name.size();
  if (len < kMinNameLength || len > kMaxNameLength) return std::nullopt;
  for (std::size_t k = kByLength.start[len]; k < kByLength.start[len + 1]; ++k) {
    const std::size_t index = kByLength.order[k];
    if (kCommands[index].name == name) return index;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- texts

std::string command_not_found_error(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

std::string invalid_args_error(std::string_view key, std::string_view command,
                               std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

namespace {

std::string unmanaged_state_error(std::string_view command) {
  return fmt::format("no state is managed for parameter `state` of command `{}`", command);
}

std::string not_window_error(std::string_view command) {
  return fmt::format("command {} was called from a web view that is not a window's web view",
                     command);
}

constexpr std::string_view kPipWindowOnly =
    "Surface PiP controls are only accepted from the PiP window";

}  // namespace

// ---------------------------------------------------------------- decoding

const std::string& CommandArgs::window_label() const {
  static const std::string none;
  return call_->window_label ? *call_->window_label : none;
}

const std::any& CommandArgs::payload_value(std::string_view key) const {
  for (std::size_t i = 0; i < spec_->args.size(); ++i) {
    if (spec_->args[i].kind == ArgKind::payload && spec_->args[i].key == key) return values_[i];
  }
  throw std::logic_error(fmt::format("command {} declares no argument {}", spec_->name, key));
}

class ArgumentDecoder {
 public:
  // Produces the arguments in declaration order; the first failure ends it.
  static core::Status decode(CommandArgs& args, bool skip_states) {
    const StateRegistry& states = *args.registry_;
    const CommandSpec& spec = *args.spec_;
    const ShellCall& call = *args.call_;
    for (std::size_t i = 0; i < spec.args.size(); ++i) {
      const ArgSpec& arg = spec.args[i];
      switch (arg.kind) {
        case ArgKind::app:
          break;
        case ArgKind::window:
          if (!call.window_label) return core::fail(not_window_error(spec.name));
          break;
        case ArgKind::state:
          if (skip_states) break;
          args.states_[i] = states.find(arg.state);
          if (!args.states_[i]) return core::fail(unmanaged_state_error(spec.name));
          break;
        case ArgKind::payload: {
          auto value = decode_payload(spec.name, arg, call.payload);
          if (!value) return core::fail(invalid_args_error(arg.key, spec.name, value.error()));
          args.values_[i] = std::move(*value);
          break;
        }
      }
    }
    return core::ok();
  }

 private:
  static core::Result<std::any> decode_payload(std::string_view command, const ArgSpec& arg,
                                               const IpcPayload& payload) {
    if (std::holds_alternative<IpcBytes>(payload)) {
      return core::fail("command {} expected a value for key {} but the IPC call used a bytes payload",
                        command, arg.key);
    }
    const auto& json = std::get<core::JsonValue>(payload);
    const core::JsonValue* value = nullptr;
    if (json.is_object()) {
      for (const auto& [name, member] : json.items()) {
        if (name != arg.key) continue;
        if (value != nullptr) return core::fail("duplicate field `{}`", arg.key);
        value = &member;
      }
    }
    if (arg.required) {
      if (value == nullptr) return core::fail("command {} missing required key {}", command, arg.key);
    } else if (value == nullptr || value->is_null()) {
      return std::any{};
    }
    return arg.decode(*value);
  }
};

// ---------------------------------------------------------------- running

namespace {

core::Result<core::JsonValue> run_handler(const CommandSpec& spec, const CommandHandlers& handlers,
                                         std::size_t index, ShellCall& call,
                                         const StateRegistry& states) {
  CommandArgs args(spec, call, states);
  if (auto decoded = ArgumentDecoder::decode(args, handlers.is_stub(index)); !decoded) {
    return core::fail(std::move(decoded.error()));
  }
  if (spec.name == "pip_control" && call.window_label != kPipWindowLabel) {
    return core::fail(std::string(kPipWindowOnly));
  }
  try {
    return handlers.at(index)(args);
  } catch (...) {
    return core::fail(describe_task_failure(std::current_exception()));
  }
}

}  // namespace

bool route_shell_command(ShellCall& call, const RouterContext& context) {
  auto index = find_command(call.command);
  if (!index) return false;
  const CommandSpec& spec = kCommands[*index];
  if (spec.mode == CommandMode::sync && context.handlers->executor(*index)) {
    auto queued = std::make_shared<ShellCall>(std::move(call));
    call = ShellCall{};
    context.handlers->executor(*index)([&spec, index = *index, handlers = context.handlers,
                                        states = context.states, queued] {
      auto answer = run_handler(spec, *handlers, index, *queued, *states);
      queued->reply.send(std::move(answer));
    });
    return true;
  }
  if (spec.mode == CommandMode::sync) {
    auto answer = run_handler(spec, *context.handlers, *index, call, *context.states);
    call.reply.send(std::move(answer));
    return true;
  }

  auto task_call = std::make_shared<ShellCall>();
  if (spec.args.empty()) {
    // Nothing to decode: only the reply travels; the rest is released now.
    task_call->command = std::move(call.command);
    task_call->reply = std::move(call.reply);
    call = ShellCall{};
  } else {
    *task_call = std::move(call);
  }
  AsyncRuntime& runtime = context.runtime ? *context.runtime : shell_async_runtime();
  runtime.spawn([&spec, index = *index, handlers = context.handlers, states = context.states,
                 task_call] {
    auto answer = run_handler(spec, *handlers, index, *task_call, *states);
    task_call->reply.send(std::move(answer));
  });
  return true;
}

void invoke_shell_command(ShellCall call, const RouterContext& context) {
  if (!route_shell_command(call, context)) {
    call.reply.reject(command_not_found_error(call.command));
  }
}

}  // namespace wendle
