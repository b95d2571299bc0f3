/*
 * Reads the text that names a daemon and later checks that a running process is still that daemon.
 * The text may be a JSON object with a pid and an optional start time, or a bare decimal pid. The
 * start time is what makes a match possible, because a pid alone can be reused.
 */
#include "resident_host/daemon_identity.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>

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

std::optional<std::uint32_t> parse_bare_pid(std::string_view t) {
  auto pid = core::parse_decimal_u32(t);
  // A failed parse is not equal to 0 and passes through as none. Zero is refused because kill
  // would take it as the caller's own process group.
  if (pid == 0u) return std::nullopt;
  return pid;
}

std::optional<AttachedDaemon> parse_json_form(std::string_view text) {
  // With exceptions turned off, bad text gives a discarded value. A bare "4321" is valid JSON but
  // no object, so it is left to parse_bare_pid.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto pid_it = j.find("pid");
  if (pid_it == j.end() || !pid_it->is_number()) return std::nullopt;
  std::uint32_t pid = 0;
  if (pid_it->is_number_unsigned()) {
    auto v = pid_it->get<std::uint64_t>();
    if (v < 1 || v > 4294967295ULL) return std::nullopt;
    pid = static_cast<std::uint32_t>(v);
  } else if (pid_it->is_number_integer()) {
    return std::nullopt;  // negative
  } else {
    double d = pid_it->get<double>();
    // Takes 4321.0 but not 4321.5. The range is checked before the cast, which would be undefined
    // for a value that does not fit.
    if (!std::isfinite(d) || d != std::floor(d) || d < 1 || d > 4294967295.0) return std::nullopt;
    pid = static_cast<std::uint32_t>(d);
  }
  std::optional<std::string> start;
  // A missing or null start time is accepted as none; any other type than a string rejects the
  // whole object.
  if (auto st = j.find("startTime"); st != j.end() && !st->is_null()) {
    if (!st->is_string()) return std::nullopt;
    start = st->get<std::string>();
  }
  return AttachedDaemon{start, pid};
}

// weekday month day hh:mm:ss year, then the command line.
const std::regex& identity_form() {
  static const std::regex re(
      R"(^(\w{3}[ \t\n\r]+\w{3}[ \t\n\r]+\d{1,2}[ \t\n\r]+\d{2}:\d{2}:\d{2}[ \t\n\r]+\d{4})[ \t\n\r]+(.+)$)",
      std::regex::ECMAScript);
  return re;
}

}  // namespace

std::optional<AttachedDaemon> parse_daemon_pid_text(std::string_view text) {
  auto t = trim(text);
  if (auto d = parse_json_form(t)) return d;
  if (auto pid = parse_bare_pid(t)) return AttachedDaemon{std::nullopt, *pid};
  return std::nullopt;
}

bool matches_daemon_identity(const AttachedDaemon& daemon, const std::optional<std::string>& identity) {
  // A daemon read from a bare pid has no start time and therefore never matches.
  if (!daemon.start_time || !identity) return false;
  std::string text(trim(*identity));
  std::smatch m;
  // std::regex '.' stops at line ends; the command line is one line in practice.
  if (!std::regex_match(text, m, identity_form())) return false;
  std::string date = m[1].str();
  std::string command = m[2].str();
  if (command.empty()) return false;
  // Compared as text, spacing included: the same moment written with one space less before the day
  // does not match.
  if (date != *daemon.start_time) return false;
  // A defunct process has already ended and only waits to be reaped, so it does not count as the
  // daemon.
  if (command.size() >= 9 && command.compare(command.size() - 9, 9, "<defunct>") == 0) return false;
  // The word may stand anywhere in the command line, in the program's path or in an argument.
  return command.find("node") != std::string::npos;
}

}  // namespace wendle
