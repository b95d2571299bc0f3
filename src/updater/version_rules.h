#pragma once
// The rules the update commands share: version text normalisation and
// comparison, the release-page URL rule, and the publication date text.
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace wendle::updater {

// Trims Unicode white space, then drops every leading lower-case "v".
std::string normalize_version_text(std::string_view text);

// Dotted unsigned pieces compared one by one; a piece that is not a number
// counts as 0, a missing piece too. No pre-release handling.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// Accepts only "https://" pages that do not point at an installer download.
core::Status validate_update_url(std::string_view url);

// An asset download on the release host turned into the release page of its
// tag, when that page passes the rule; none otherwise.
std::optional<std::string> release_page_download_url(std::string_view url, std::string_view release_host);

// An RFC 3339 date-time ("2025-03-01T09:05:00Z") as the page is given it:
// "2025-03-01 9:05:00.0 +00:00:00". None when the text is not such a date.
std::optional<std::string> publication_date_text(std::string_view rfc3339);

}  // namespace wendle::updater
