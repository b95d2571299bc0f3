#pragma once
// The records that IPC commands read from their JSON payloads, and the
// decoders that turn a payload value into an argument of the router's table.
#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "native_desktop/collector_control.h"

namespace wendle {

struct ScreenshotCaptureRequest {
  std::optional<std::string> outputPath;
  std::optional<bool> silent;
  static auto json_record() {
    return core::record<ScreenshotCaptureRequest>(
        "ScreenshotCaptureRequest", core::field("outputPath", &ScreenshotCaptureRequest::outputPath),
        core::field("silent", &ScreenshotCaptureRequest::silent));
  }
};

// The collector's own request record, read as the router reads the others.
using CollectorStartRequest = native_desktop::CollectorStartRequest;

struct OpenSystemSettingsRequest {
  std::string kind;
  static auto json_record() {
    return core::record<OpenSystemSettingsRequest>(
        "OpenSystemSettingsRequest", core::field("kind", &OpenSystemSettingsRequest::kind));
  }
};

struct SlotRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  static auto json_record() {
    return core::record<SlotRect>("SlotRect", core::field("x", &SlotRect::x),
                                  core::field("y", &SlotRect::y),
                                  core::field("width", &SlotRect::width),
                                  core::field("height", &SlotRect::height));
  }
};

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

struct KeybindingGlobalHotkeyInput {
  std::string actionId;
  std::string accelerator;
  static auto json_record() {
    using R = KeybindingGlobalHotkeyInput;
    return core::record<R>("KeybindingGlobalHotkeyInput", core::field("actionId", &R::actionId),
                           core::field("accelerator", &R::accelerator));
  }
};

// Decodes one argument value of type T, or answers the JSON reader's reason.
template <class T>
core::Result<std::any> decode_arg(const core::JsonValue& value);

}  // namespace wendle

namespace wendle {

extern template core::Result<std::any> decode_arg<std::string>(const core::JsonValue&);
extern template core::Result<std::any> decode_arg<bool>(const core::JsonValue&);
extern template core::Result<std::any> decode_arg<std::int32_t>(const core::JsonValue&);
extern template core::Result<std::any> decode_arg<std::uint32_t>(const core::JsonValue&);
extern template core::Result<std::any> decode_arg<std::uint64_t>(const core::JsonValue&);
extern template core::Result<std::any> decode_arg<ScreenshotCaptureRequest>(const core::JsonValue&);
extern template core::Result<std::any> decode_arg<CollectorStartRequest>(const core::JsonValue&);
extern template core::Result<std::any> decode_arg<OpenSystemSettingsRequest>(const core::JsonValue&);
extern template core::Result<std::any> decode_arg<SlotRect>(const core::JsonValue&);
extern template core::Result<std::any> decode_arg<PipControlsPayload>(const core::JsonValue&);
extern template core::Result<std::any> decode_arg<PipControlPayload>(const core::JsonValue&);
extern template core::Result<std::any> decode_arg<std::vector<KeybindingGlobalHotkeyInput>>(
    const core::JsonValue&);

}  // namespace wendle
