/*
 * Asks the cloud service whether a newer version exists and turns its answer into the result the
 * page receives. `check_cloud_update` builds the URL from settings and environment, makes one
 * blocking request, parses the body and passes it to `map_cloud_response`, which applies the
 * version rules. Transport errors, statuses outside 2xx, unreadable bodies and an explicit
 * success=false come back as error texts, so a mapped result stands for a check that was answered.
 * Nothing is kept between calls.
 */
#include "updater/update_check.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "core/http_client.h"
#include "updater/version_rules.h"

namespace wendle::updater {

namespace {

template <class T>
core::JsonValue or_null(const std::optional<T>& v) {
  return v ? core::JsonValue(*v) : core::JsonValue(nullptr);
}

// A `getenv` hook replaces the process environment altogether: when it answers nothing,
// `std::getenv` is not asked as well. From the process environment, a variable set to an empty
// string counts as present and only an unset one as absent.
std::optional<std::string> env_of(const CloudCheckSettings& s, std::string_view name) {
  if (s.getenv) return s.getenv(name);
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The casts to unsigned char are needed because `std::isspace` is undefined for negative values,
// which non-ASCII bytes have where plain char is signed.
std::string trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

core::JsonValue UpdateCheckResult::to_json() const {
  core::JsonValue out = core::JsonValue::object();
  out["has_update"] = has_update;
  out["check_failed"] = check_failed;
  out["current_version"] = current_version;
  out["latest_version"] = or_null(latest_version);
  out["release_notes"] = or_null(release_notes);
  out["date"] = or_null(date);
  out["force_update"] = or_null(force_update);
  out["download_url"] = or_null(download_url);
  out["file_size"] = or_null(file_size);
  out["sha256"] = or_null(sha256);
  return out;
}

UpdateCheckResult map_cloud_response(const CloudUpdateResponse& r, std::string_view current_version,
                                     std::string_view release_host) {
  UpdateCheckResult out;
  // The service's own idea of the current version wins over the caller's, and the comparisons
  // below use whichever was taken. `c` refers to the field inside `out`, so the field must not
  // change until the last comparison is done.
  out.current_version = r.currentVersion ? *r.currentVersion : std::string(current_version);
  const std::string& c = out.current_version;
  const bool below_minimum = r.minVersion && compare_versions(*r.minVersion, c) == std::strong_ordering::greater;

  std::optional<std::string> latest;
  // A version that normalizes to nothing, such as "v", counts as absent, so the page gets null and
  // not an empty text.
  if (r.latestVersion) {
    if (auto n = normalize_version_text(*r.latestVersion); !n.empty()) latest = std::move(n);
  }
  // The minimum takes the place of the latest version when it is above both the current and the
  // latest one. With current 1.0.0, latest 1.1.0 and minimum 1.2.0 the page is told 1.2.0; without
  // this step it would be offered a version that is still too old.
  if (r.minVersion) {
    const std::string min = normalize_version_text(*r.minVersion);
    if (!min.empty() && compare_versions(min, c) == std::strong_ordering::greater &&
        (!latest || compare_versions(min, *latest) == std::strong_ordering::greater))
      latest = min;
  }
  out.latest_version = latest;
  // Any one of three grounds is enough: the service says so, the latest version compares newer, or
  // the current one is below the minimum. A service that sends only version numbers therefore
  // still yields an update.
  out.has_update = r.hasUpdate.value_or(false) ||
                   (latest && compare_versions(*latest, c) == std::strong_ordering::greater) || below_minimum;
  // Stays absent, null in the JSON, when the service sends no flag and the minimum is met. A flag
  // of true without an update becomes false, while a version below the minimum forces the update
  // even against a flag of false.
  if (r.forceUpdate || below_minimum) out.force_update = (r.forceUpdate.value_or(false) && out.has_update) || below_minimum;
  // An installer link is turned into its release page where that is possible and dropped
  // otherwise, so the page may see an update without a link.
  if (r.downloadUrl) out.download_url = release_page_download_url(*r.downloadUrl, release_host);
  if (r.sha256) {
    // A SHA-256 digest is 32 bytes, hence 64 hex digits. Upper case and outer blanks are evened
    // out first; text of another length or with other characters is left out of the result and
    // does not fail the check.
    std::string digest = trim_ascii(*r.sha256);
    std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](unsigned char ch) {
          return std::isxdigit(ch) != 0;
        }))
      out.sha256 = std::move(digest);
  }
  out.release_notes = r.releaseNotes;
  out.date = r.publishedAt;
  out.file_size = r.fileSize;
  out.check_failed = false;
  return out;
}

std::string release_channel(const CloudCheckSettings& settings) {
  // The second variable is read only when the first is unset. A first variable that is set but
  // blank still wins, and the filter below then leaves nothing, which gives "stable".
  auto raw = env_of(settings, "KEELWORK_RELEASE_CHANNEL");
  if (!raw) raw = env_of(settings, "UPDATE_RELEASE_CHANNEL");
  if (!raw) return "stable";
  // Characters outside the permitted set are dropped, not replaced: " Beta 2!" becomes "beta2".
  // What remains needs no escaping in the query string.
  std::string kept;
  for (unsigned char ch : trim_ascii(*raw))
    if (std::isalnum(ch) || ch == '-' || ch == '_') kept += static_cast<char>(std::tolower(ch));
  return kept.empty() ? "stable" : kept;
}

std::string cloud_check_url(std::string_view current_version, const CloudCheckSettings& settings) {
  // Trailing slashes go because the format below adds its own; a base ending in "/" would
  // otherwise give "//api/update".
  std::string base = env_of(settings, "CLOUD_API_URL").value_or(settings.default_base);
  while (base.ends_with('/')) base.pop_back();
  return fmt::format("{}/api/update?action=check&version={}&platform={}&channel={}", base, current_version,
                     "darwin", release_channel(settings));
}

std::string http_status_text(long status) {
  // Every code of the IANA HTTP status code registry that has a phrase; the
  // two registered as "(Unused)" (306, 418) have none and read as the number.
  static constexpr std::pair<long, std::string_view> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Content Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {421, "Misdirected Request"}, {422, "Unprocessable Content"},
      {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"}};
  // A code without an entry falls through to the bare number, so error texts can be built for
  // whatever status a server sends; updater.cpp uses this for its messages too.
  for (const auto& [code, reason] : kReasons)
    if (code == status) return fmt::format("{} {}", status, reason);
  return fmt::format("{}", status);
}

core::Result<UpdateCheckResult> check_cloud_update(std::string_view current_version,
                                                   const CloudCheckSettings& settings) {
  // A header value may not carry control characters.
  if (std::any_of(current_version.begin(), current_version.end(),
                  [](unsigned char ch) { return (ch < 0x20 && ch != '\t') || ch == 0x7F; }))
    return core::fail("Failed to build update HTTP client: failed to parse header value");
  core::HttpRequest request;
  request.url = cloud_check_url(current_version, settings);
  // The version becomes part of a header here, which is why control characters were refused above.
  // A line break would end the header early; a tab is permitted inside a header value.
  request.user_agent = fmt::format("Tolvane Wendle/{}", current_version);
  request.timeout = std::chrono::seconds(15);
  auto response = core::http_request(request);
  if (!response) return core::fail("Cloud update check failed: {}", response.error());
  if (response->status < 200 || response->status > 299)
    return core::fail("Cloud update check failed with HTTP {}", http_status_text(response->status));
  auto parsed = core::read_json_text<CloudUpdateResponse>(response->body);
  if (!parsed) return core::fail("Failed to parse cloud update response: {}", parsed.error());
  // Only an explicit false is refused. An absent `success` compares unequal to false and goes on
  // to the mapping.
  if (parsed->success == false) return core::fail("Cloud update API returned success=false");
  return map_cloud_response(*parsed, current_version, settings.release_host);
}

}  // namespace wendle::updater
