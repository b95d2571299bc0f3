#pragma once
// A snapshot of what the user is looking at, gathered from the desktop
// context probes one after the other.
#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/json_record.h"
#include "core/result.h"
#include "native_desktop/frontmost_fields.h"
#include "platform/desktop_context.h"

namespace wendle::native_desktop {

struct FrontmostContext : FrontmostFields {
  std::string platform;

  bool operator==(const FrontmostContext&) const = default;

  static auto json_record() {
    using C = FrontmostContext;
    return std::apply(
        [](auto... probed) {
          return core::record<C>("FrontmostContext", core::field("platform", &C::platform), probed...);
        },
        FrontmostFields::json_fields<C>());
  }
};

// Milliseconds since the epoch; 0 before it.
std::uint64_t epoch_ms_now(const core::Clock& clock = core::real_clock());

// Every probe in turn: the application (required), its window title, the
// browser tab, the document (only when asked), idle time and session, power;
// then the time stamp. Only a failure to name the application fails the call.
core::Result<FrontmostContext> gather_frontmost_context(platform::DesktopContext& desktop, bool include_document_path,
                                                        const core::Clock& clock = core::real_clock());

// The answer of `desktop_get_frontmost_context`: the snapshot without the
// document path, as its JSON object.
core::Result<core::JsonValue> desktop_get_frontmost_context(platform::DesktopContext& desktop);

}  // namespace wendle::native_desktop
