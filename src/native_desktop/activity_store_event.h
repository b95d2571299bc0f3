#pragma once
// The activity event record and its compact JSON form: the day-log line, the
// database's raw_json and the element of the recent-events answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"
#include "native_desktop/frontmost_fields.h"

namespace wendle::native_desktop {

struct DesktopActivityEvent : FrontmostFields {
  std::string id;
  std::optional<std::string> screenshotPath;
  std::optional<std::string> analyzeText;
  std::string fingerprint;

  bool operator==(const DesktopActivityEvent&) const = default;

  static auto json_record() {
    using E = DesktopActivityEvent;
    return std::apply(
        [](auto... probed) {
          return core::record<E>("DesktopActivityEvent", core::field("id", &E::id), probed...,
                                 core::field("screenshotPath", &E::screenshotPath),
                                 core::field("analyzeText", &E::analyzeText),
                                 core::field("fingerprint", &E::fingerprint));
        },
        FrontmostFields::json_fields<E>());
  }
};

// One compact JSON object, every key in field order, absent values as null.
// Bytes that are not UTF-8 in a text are written as U+FFFD.
std::string write_desktop_activity_event_json(const DesktopActivityEvent& event);

// An object (unknown keys skipped, a repeated key refused) or an array of the
// seventeen values in field order.
core::Result<DesktopActivityEvent> read_desktop_activity_event(std::string_view json_text);

}  // namespace wendle::native_desktop
