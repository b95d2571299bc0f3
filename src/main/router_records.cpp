/*
 * Turns a command's JSON argument into a typed value, handed on as `std::any` so that arguments of
 * different types share one signature. The template's body is here, so a type used from other
 * files needs its own instantiation below, or the program does not link.
 */
#include "main/router_records.h"

namespace wendle {

template <class T>
core::Result<std::any> decode_arg(const core::JsonValue& value) {
  auto decoded = core::read_json<T>(value);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // The `any` holds exactly T: a value decoded as `std::uint32_t` must be cast back as that, not
  // as `std::uint64_t`.
  return std::any(std::move(*decoded));
}

template core::Result<std::any> decode_arg<std::string>(const core::JsonValue&);
template core::Result<std::any> decode_arg<bool>(const core::JsonValue&);
template core::Result<std::any> decode_arg<std::int32_t>(const core::JsonValue&);
template core::Result<std::any> decode_arg<std::uint32_t>(const core::JsonValue&);
template core::Result<std::any> decode_arg<std::uint64_t>(const core::JsonValue&);
template core::Result<std::any> decode_arg<ScreenshotCaptureRequest>(const core::JsonValue&);
template core::Result<std::any> decode_arg<CollectorStartRequest>(const core::JsonValue&);
template core::Result<std::any> decode_arg<OpenSystemSettingsRequest>(const core::JsonValue&);
template core::Result<std::any> decode_arg<SlotRect>(const core::JsonValue&);
template core::Result<std::any> decode_arg<PipControlsPayload>(const core::JsonValue&);
template core::Result<std::any> decode_arg<PipControlPayload>(const core::JsonValue&);
template core::Result<std::any> decode_arg<std::vector<KeybindingGlobalHotkeyInput>>(
    const core::JsonValue&);

}  // namespace wendle
