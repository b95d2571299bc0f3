#pragma once
// What the desktop context probes tell of one moment: the fields the
// frontmost-context answer and the activity event both carry, in the order
// both write them.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "core/json_record.h"

namespace wendle::native_desktop {

struct FrontmostFields {
  std::uint64_t capturedAtMs = 0;
  std::string appName;
  std::optional<std::string> bundleId;
  std::optional<std::string> windowTitle;
  std::optional<std::string> browserUrl;
  std::optional<std::string> browserTitle;
  std::optional<std::string> documentPath;
  std::optional<std::string> sessionState;
  std::optional<std::uint64_t> idleSeconds;
  std::optional<std::string> powerSource;
  std::optional<bool> onAcPower;
  std::optional<std::uint8_t> batteryPercent;
  std::optional<bool> batteryCharging;

  bool operator==(const FrontmostFields&) const = default;

  // The fields of record R, which carries them, for its json_record().
  template <class R>
  static auto json_fields() {
    using F = FrontmostFields;
    using Text = std::optional<std::string>;
    return std::make_tuple(
        core::field<R, std::uint64_t>("capturedAtMs", &F::capturedAtMs),
        core::field<R, std::string>("appName", &F::appName), core::field<R, Text>("bundleId", &F::bundleId),
        core::field<R, Text>("windowTitle", &F::windowTitle), core::field<R, Text>("browserUrl", &F::browserUrl),
        core::field<R, Text>("browserTitle", &F::browserTitle),
        core::field<R, Text>("documentPath", &F::documentPath),
        core::field<R, Text>("sessionState", &F::sessionState),
        core::field<R, std::optional<std::uint64_t>>("idleSeconds", &F::idleSeconds),
        core::field<R, Text>("powerSource", &F::powerSource),
        core::field<R, std::optional<bool>>("onAcPower", &F::onAcPower),
        core::field<R, std::optional<std::uint8_t>>("batteryPercent", &F::batteryPercent),
        core::field<R, std::optional<bool>>("batteryCharging", &F::batteryCharging));
  }
};

}  // namespace wendle::native_desktop
