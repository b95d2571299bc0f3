/*
 * Decides from text alone whether a pid file and a line of `ps` output speak of the same process.
 * The pid file becomes a record of a pid and perhaps a start time; the `ps` line is split into a
 * date and a command. The two meet in matches_daemon_identity, which compares the dates byte for
 * byte before it looks at the command. Text that does not fit the expected form yields nothing or
 * false, not an exception.
 */
#include "webserver_supervise/daemon_identity.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace wendle {
namespace {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// A failed parse is not equal to 0, so it passes the test and is returned as the empty value it
// already is.
std::optional<std::uint32_t> parse_bare_pid(std::string_view t) {
  auto pid = core::parse_decimal_u32(t);
  if (pid == 0u) return std::nullopt;
  return pid;
}

std::optional<AttachedDaemon> parse_json_form(std::string_view text) {
  // The `false` turns parse exceptions off; broken text comes back as a discarded value instead.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto pid_it = j.find("pid");
  if (pid_it == j.end() || !pid_it->is_number()) return std::nullopt;
  std::uint32_t pid = 0;
  // The JSON library stores whole numbers without a sign as unsigned, so the signed branch below
  // sees only negative ones.
  if (pid_it->is_number_unsigned()) {
    auto v = pid_it->get<std::uint64_t>();
    if (v < 1 || v > 4294967295ULL) return std::nullopt;
    pid = static_cast<std::uint32_t>(v);
  } else if (pid_it->is_number_integer()) {
    return std::nullopt;  // negative
  } else {
    double d = pid_it->get<double>();
    // 4242.0 is taken as 4242 and 4242.5 is refused. The range test must precede the cast, since
    // converting a double that does not fit is undefined.
    if (!std::isfinite(d) || d != std::floor(d) || d < 1 || d > 4294967295.0) return std::nullopt;
    pid = static_cast<std::uint32_t>(d);
  }
  std::optional<std::string> start;
  // Missing or null leaves the record without a start time; a value of another type rejects the
  // whole object.
  if (auto st = j.find("startTime"); st != j.end() && !st->is_null()) {
    if (!st->is_string()) return std::nullopt;
    start = st->get<std::string>();
  }
  return AttachedDaemon{start, pid};
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Reads one field of `n_min`..`n_max` characters that each satisfy `ok`,
// then requires at least one white-space character after it (skipped).
template <class Pred>
bool field(std::string_view text, std::size_t& at, std::size_t n_min, std::size_t n_max, Pred ok,
           bool then_space = true) {
  // Stops at `n_max`, so an overlong field fails at the white-space test: "123" read as 1 to 2
  // digits leaves `at` on the "3". `at` may have moved when false is returned, so callers give up
  // at once.
  std::size_t n = 0;
  while (at + n < text.size() && n < n_max && ok(text[at + n])) ++n;
  if (n < n_min) return false;
  at += n;
  if (!then_space) return true;
  if (at >= text.size() || !is_space(text[at])) return false;
  while (at < text.size() && is_space(text[at])) ++at;
  return true;
}

bool time_field(std::string_view text, std::size_t& at) {
  if (at + 8 > text.size()) return false;
  for (std::size_t i = 0; i < 8; ++i) {
    const char c = text[at + i];
    // Colons at 2 and 5, digits elsewhere, as in "09:05:00"; the values themselves are not
    // range-checked.
    if ((i == 2 || i == 5) ? c != ':' : !is_digit(c)) return false;
  }
  at += 8;
  if (at >= text.size() || !is_space(text[at])) return false;
  while (at < text.size() && is_space(text[at])) ++at;
  return true;
}

// Both views point into the text that was split and are valid only as long as it is.
struct Identity {
  std::string_view date;     // weekday to the last digit of the year
  std::string_view command;  // the rest, not empty
};

// "weekday month day hh:mm:ss year", white space, the command line. Read by
// hand in one pass: the command line of a reused pid can be tens of
// kilobytes, which a backtracking matcher walks with its stack.
std::optional<Identity> split_identity(std::string_view text) {
  std::size_t at = 0;
  if (!field(text, at, 3, 3, is_word)) return std::nullopt;
  if (!field(text, at, 3, 3, is_word)) return std::nullopt;
  if (!field(text, at, 1, 2, is_digit)) return std::nullopt;
  if (!time_field(text, at)) return std::nullopt;
  // The year is read without its trailing blank so that the date ends at its last digit. In "Sat
  // Mar  1 09:05:00 2025 node x.js" the date is the first 24 characters and the command starts at
  // 25.
  if (!field(text, at, 4, 4, is_digit, false)) return std::nullopt;
  const std::size_t date_end = at;
  if (at >= text.size() || !is_space(text[at])) return std::nullopt;
  while (at < text.size() && is_space(text[at])) ++at;
  if (at >= text.size()) return std::nullopt;
  return Identity{text.substr(0, date_end), text.substr(at)};
}

}  // namespace

std::optional<AttachedDaemon> parse_daemon_pid_text(std::string_view text) {
  auto t = trim(text);
  // A bare "4242" is valid JSON but no object, so it falls through to the plain number.
  if (auto d = parse_json_form(t)) return d;
  if (auto pid = parse_bare_pid(t)) return AttachedDaemon{std::nullopt, *pid};
  return std::nullopt;
}

bool matches_daemon_identity(const AttachedDaemon& daemon, const std::optional<std::string>& identity) {
  if (!daemon.start_time || !identity) return false;
  auto parts = split_identity(trim(*identity));
  if (!parts) return false;
  // Inner blanks count: the two before a one-digit day must be in the recorded time as well.
  if (parts->date != *daemon.start_time) return false;
  if (parts->command.ends_with("<defunct>")) return false;
  return parts->command.find("node") != std::string_view::npos;
}

}  // namespace wendle
