#pragma once
// Reading back the newest activity events (the store, else the collector's
// recent-events list, else the day logs) and attaching the page's analysis
// text to one recorded event.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "native_desktop/activity_store_paths.h"
#include "native_desktop/collector_status.h"

namespace wendle::native_desktop {

inline constexpr std::uint64_t kDefaultRecentEventsLimit = 10;
inline constexpr std::uint64_t kMaxRecentEventsLimit = 100;

std::uint64_t effective_recent_events_limit(std::optional<std::uint64_t> limit);

// Up to `limit` events from the day logs: the newest day first, and in a day
// the latest line first.
core::Result<std::vector<DesktopActivityEvent>> read_event_logs(const std::filesystem::path& events_dir,
                                                                std::uint64_t limit);

// Every event of the day logs, oldest day first; lines that do not read are
// skipped.
std::vector<DesktopActivityEvent> read_all_day_log_events(const std::filesystem::path& events_dir);

core::Result<core::JsonValue> desktop_list_recent_events(NativeDesktopState& state, std::optional<std::uint64_t> limit,
                                                         const NativeDesktopPaths& paths = {});

core::Result<core::JsonValue> desktop_update_analyze_text(NativeDesktopState& state, const std::string& event_id,
                                                          const std::string& analyze_text,
                                                          const NativeDesktopPaths& paths = {});

}  // namespace wendle::native_desktop
