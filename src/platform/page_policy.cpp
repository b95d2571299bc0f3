/*
 * Judges addresses by their text alone and keeps no state between calls. Each check reduces an
 * address to its origin or scheme and compares that with the origins it is given; the navigation
 * and download rules both build on is_page_url. An absent origin list lifts the restriction, while
 * a present but empty one still admits about:blank and nothing else.
 */
#include "platform/page_policy.h"

#include <algorithm>

#include "platform/page_script.h"
#include "platform/shared/url_parts.h"

namespace platform {

namespace {

bool is_about_blank(std::string_view url) {
  constexpr std::string_view kBlank = "about:blank";
  // Indexing is in range because an equal string was accepted first, so one that only starts with
  // the prefix has a further character. "about:blank#top" passes and "about:blankx" does not.
  return url == kBlank || (url.starts_with(kBlank) && (url[kBlank.size()] == '#' || url[kBlank.size()] == '?'));
}

bool has_page_origin(std::string_view url, const std::vector<std::string>& origins) {
  const std::string origin = shared::origin_of(url);
  // "null" stands for an opaque origin, which unrelated documents share, so it never matches, even
  // if the list contains it.
  if (origin == "null") return false;
  return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

bool is_web_link(std::string_view url) {
  const std::string scheme = shared::scheme_of(url);
  return scheme == "http" || scheme == "https";
}

}  // namespace

bool is_page_url(std::string_view url, const std::optional<std::vector<std::string>>& page_origins) {
  if (!page_origins) return true;
  return is_about_blank(url) || has_page_origin(url, *page_origins);
}

NavigationVerdict decide_navigation(const NavigationRequest& request,
                                    const std::optional<std::vector<std::string>>& page_origins,
                                    const std::vector<std::string>& shell_loads) {
  // No other window is ever made for a page: a new window is a link to open
  // in the desktop's browser, or nothing.
  if (!request.new_window) {
    if (is_page_url(request.url, page_origins)) return NavigationVerdict::allow;
    // Compared as whole strings: a shell-loaded address with a different query or fragment does
    // not match here.
    if (std::find(shell_loads.begin(), shell_loads.end(), request.url) != shell_loads.end()) {
      return NavigationVerdict::allow;
    }
  }
  // A clicked new window lands here even for a page's own http(s) address, since the allow branch
  // is skipped for new windows.
  if (request.user_click && is_web_link(request.url)) return NavigationVerdict::open_externally;
  return NavigationVerdict::refuse;
}

std::string guard_by_origin(std::string_view body, const std::vector<std::string>& origins) {
  // Without this, an empty list would produce "if ()", which is a syntax error.
  if (origins.empty()) return {};
  std::string test;
  for (const auto& origin : origins) {
    if (!test.empty()) test += " || ";
    test += "location.origin === " + script_value(origin);
  }
  std::string out = "if (" + test + ") {\n";
  out += body;
  // The leading newline keeps a body that ends in a line comment from swallowing the closing
  // brace.
  out += "\n}\n";
  return out;
}

bool is_page_download(std::string_view document_url, std::string_view download_url,
                      const std::optional<std::vector<std::string>>& page_origins) {
  if (!page_origins) return true;
  // With no document address known, the download address alone decides.
  if (!document_url.empty() && !is_page_url(document_url, page_origins)) return false;
  const std::string scheme = shared::scheme_of(download_url);
  if (scheme == "data") return true;
  // Drops the five characters of "blob:" so that the inner address is what gets compared.
  if (scheme == "blob") return has_page_origin(download_url.substr(5), *page_origins);
  return has_page_origin(download_url, *page_origins);
}

}  // namespace platform
