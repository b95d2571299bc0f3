#pragma once
// The records that IPC commands read inside their JSON payloads.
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

struct KeybindingGlobalHotkeyInput {
  std::string actionId;
  std::string accelerator;
  static auto json_record() {
    using R = KeybindingGlobalHotkeyInput;
    return core::record<R>("KeybindingGlobalHotkeyInput", core::field("actionId", &R::actionId),
                           core::field("accelerator", &R::accelerator));
  }
};

}  // namespace wendle
