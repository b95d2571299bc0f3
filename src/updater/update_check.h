#pragma once
// What the page gets from `check_for_update`, and the product's cloud update
// service that is asked when the updater finds nothing or fails.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"

namespace wendle::updater {

struct UpdateCheckResult {
  bool has_update = false;
  bool check_failed = false;
  std::string current_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> release_notes;
  std::optional<std::string> date;
  std::optional<bool> force_update;
  std::optional<std::string> download_url;
  std::optional<std::uint64_t> file_size;
  std::optional<std::string> sha256;

  // Snake-case keys in declared order; absent values written as null.
  core::JsonValue to_json() const;
  bool operator==(const UpdateCheckResult&) const = default;
};

struct CloudUpdateResponse {
  std::optional<bool> success, hasUpdate, forceUpdate;
  std::optional<std::string> currentVersion, latestVersion, minVersion, downloadUrl, releaseNotes, publishedAt;
  std::optional<std::uint64_t> fileSize;
  std::optional<std::string> sha256;

  static auto json_record() {
    using R = CloudUpdateResponse;
    return core::record<R>("CloudUpdateResponse", core::field("success", &R::success),
                           core::field("hasUpdate", &R::hasUpdate), core::field("forceUpdate", &R::forceUpdate),
                           core::field("currentVersion", &R::currentVersion),
                           core::field("latestVersion", &R::latestVersion), core::field("minVersion", &R::minVersion),
                           core::field("downloadUrl", &R::downloadUrl), core::field("releaseNotes", &R::releaseNotes),
                           core::field("publishedAt", &R::publishedAt), core::field("fileSize", &R::fileSize),
                           core::field("sha256", &R::sha256));
  }
};

// Built-in settings of the cloud check; a test replaces the environment.
struct CloudCheckSettings {
  std::string default_base = "https://cloud.tolvane.app";
  // The code-hosting host that serves the update feed's releases.
  std::string release_host = "github.com";
  std::function<std::optional<std::string>(std::string_view)> getenv;  // the process environment when empty
};

// The cloud service's answer mapped onto the page's result (no I/O).
UpdateCheckResult map_cloud_response(const CloudUpdateResponse& response, std::string_view current_version,
                                     std::string_view release_host);

// "stable" unless a channel variable says otherwise; ASCII letters, digits,
// "-" and "_" only, lower-cased.
std::string release_channel(const CloudCheckSettings& settings);

// The request URL of the cloud check.
std::string cloud_check_url(std::string_view current_version, const CloudCheckSettings& settings);

// Blocking; up to 15 s for the whole request.
core::Result<UpdateCheckResult> check_cloud_update(std::string_view current_version,
                                                   const CloudCheckSettings& settings = {});

// "503 Service Unavailable"; just "599" for a code with no registered phrase.
std::string http_status_text(long status);

}  // namespace wendle::updater
