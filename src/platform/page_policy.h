#pragma once
// Which documents a shell window may show, and what a page may start: top
// navigations, new windows and downloads.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A navigation a page (or the user on a page) asked for.
struct NavigationRequest {
  std::string url;
  // The user clicked a link (or, for a new window, acted on the page).
  bool user_click = false;
  // `target=_blank`, `window.open`: the page asked for another window.
  bool new_window = false;
};

enum class NavigationVerdict {
  allow,
  refuse,
  // Refused here, and handed to the external-link handler.
  open_externally,
};

// An address is a page address when its origin is one of the page origins,
// or it is about:blank. With no page origins given, every address is.
bool is_page_url(std::string_view url, const std::optional<std::vector<std::string>>& page_origins);

// The rule for one navigation of window `label`'s top frame. `shell_loads`
// are the addresses the shell itself loaded into that window, which may
// always be shown again.
NavigationVerdict decide_navigation(const NavigationRequest& request,
                                    const std::optional<std::vector<std::string>>& page_origins,
                                    const std::vector<std::string>& shell_loads);

// A script that runs `body` only in a document whose own origin is one of
// `origins` (none: never). Checked in the document itself, so a later
// document of another origin never runs it.
std::string guard_by_origin(std::string_view body, const std::vector<std::string>& origins);

// Called on the main thread each time the top frame of window `label`
// commits a document (`url`), and with an empty `url` once the window is
// gone: whatever the earlier page set up for itself ends there.
using DocumentObserver = std::function<void(const std::string& label, const std::string& url)>;

// A refused navigation that the user asked for by clicking an http(s)
// link: the shell opens it elsewhere.
using ExternalLinkHandler = std::function<void(const std::string& url)>;

// A download a page started in window `label`.
struct DownloadRequest {
  std::string window_label;
  std::string url;
  // The file name the server or the page proposed; may be empty.
  std::string suggested_name;
};

// Answers where the download goes: a path, or none to cancel it (nothing is
// written). May be called from any thread, once.
using DownloadDestination = std::function<void(std::optional<std::string> path)>;
using DownloadHandler = std::function<void(const DownloadRequest& request, DownloadDestination decide)>;

// A download may start only from a window showing a page address, for an
// address of a page origin (a `blob:` address by its inner origin; a `data:`
// address belongs to the page that made it).
bool is_page_download(std::string_view document_url, std::string_view download_url,
                      const std::optional<std::vector<std::string>>& page_origins);

}  // namespace platform
