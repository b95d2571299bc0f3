#pragma once
// The web server's answer to GET /api/quit-guard and the language of the
// quit dialog; the quit intent POST /api/quit-intent. Both requests carry the
// ".dev-token" bearer, are sent only to a trusted server, and take at most
// 2 s.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"

namespace wendle {

struct QuitShell;

inline constexpr std::chrono::milliseconds kQuitRequestTimeout{2000};
inline constexpr std::string_view kQuitIntentBody = R"({"mode":"stop"})";

enum class QuitLanguage { English, Chinese };

struct GuardCountsBody {
  std::uint64_t activeRuns = 0;
  std::uint64_t armedSchedules = 0;
  // Any JSON value; absent is told apart from null by the discarded value.
  core::JsonValue language = core::JsonValue(core::JsonValue::value_t::discarded);

  static auto json_record() {
    return core::record<GuardCountsBody>("GuardCountsBody", core::field("activeRuns", &GuardCountsBody::activeRuns),
                                         core::field("armedSchedules", &GuardCountsBody::armedSchedules),
                                         core::field("language", &GuardCountsBody::language).or_default());
  }
};

// A usable answer: the counts and the dialog language.
struct GuardAnswer {
  std::uint64_t active_runs = 0;
  std::uint64_t armed_schedules = 0;
  QuitLanguage language = QuitLanguage::Chinese;

  bool operator==(const GuardAnswer&) const = default;
};

// Reads a body. Without a usable answer, the reason ("invalid response: {}",
// "invalid language type"). A missing or unknown language falls back to
// Chinese and says so through `say`.
core::Result<GuardAnswer> read_guard_answer(std::string_view body,
                                            const std::function<void(std::string_view)>& say);

// The received text as the fallback line shows it: between double quotes,
// with quotes, backslashes and control characters escaped.
std::string quoted_language_text(std::string_view text);

// The bearer for the web server, or the reason why there is none ("missing
// auth token", "web server not verified").
core::Result<std::string> quit_bearer(const QuitShell& shell);

// GET /api/quit-guard; without a usable answer, the reason ("missing auth
// token", "web server not verified", "host unreachable", "non-200 status {}",
// "invalid response: {}", "invalid language type").
core::Result<GuardAnswer> query_quit_guard(const QuitShell& shell);

// POST /api/quit-intent with {"mode":"stop"}; true on HTTP 200. The error is
// the line for standard error when no request could be sent.
core::Result<bool> post_quit_intent(const QuitShell& shell);

}  // namespace wendle
