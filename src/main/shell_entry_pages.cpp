/*
 * Limits what shell windows may load and connects their links and downloads to the platform
 * services. wire_page_policy starts with the asset origin alone, and admit_server_origin later
 * sets the list again with the server's origin added. The handlers capture the single service they
 * use, not the Services object, so they don't depend on that reference after the call.
 */
#include "main/shell_entry_pages.h"

#include <iostream>
#include <string>

#include "context/asset_protocol.h"
#include "core/env.h"
#include "platform/shared/url_parts.h"
#include "shell_plugins/path_plugin.h"

namespace wendle {

namespace fs = std::filesystem;

void admit_server_origin(platform::Application& app, std::string_view server_url) {
  app.set_page_origins({std::string(kAssetOrigin), platform::shared::origin_of(server_url)});
}

fs::path default_download_folder() {
  plugins::PathFacts facts{"", {}, [](std::string_view name) { return core::env_get(name); }};
  if (auto folder = plugins::resolve_directory(facts, "download")) return *folder;
  // With no download folder and a home of /home/u this gives /home/u/Downloads; with neither, the
  // relative path below depends on the working directory.
  if (auto home = plugins::resolve_directory(facts, "home")) return *home / "Downloads";
  return fs::path("Downloads");
}

void wire_page_policy(platform::Application& app, const platform::Services& services,
                      std::function<void(const std::string& label)> page_ended) {
  app.set_page_origins({std::string(kAssetOrigin)});
  if (auto opener = services.opener) {
    app.set_external_link_handler([opener](const std::string& url) {
      if (auto opened = opener->open(url); !opened) std::cerr << "open link: " << opened.error() << '\n';
    });
  }
  if (page_ended) {
    app.add_document_observer(
        [page_ended = std::move(page_ended)](const std::string& label, const std::string&) { page_ended(label); });
  }
  auto dialogs = services.dialogs;
  app.set_download_handler([dialogs](const platform::DownloadRequest& request, platform::DownloadDestination decide) {
    // Every path through this handler calls `decide`; without a dialog service it gets no
    // destination at once.
    if (!dialogs) {
      decide(std::nullopt);
      return;
    }
    // Only the last part of the suggested name is kept, so "../../a.pdf" becomes "a.pdf". A name
    // ending in a slash leaves nothing and becomes "download".
    fs::path name = fs::path(request.suggested_name).filename();
    if (name.empty() || name == "." || name == "..") name = "download";
    platform::FileDialog dialog;
    dialog.mode = platform::FileDialogMode::Save;
    dialog.title = "Save Download";
    dialog.default_path = (default_download_folder() / name).string();
    dialog.parent_window = request.window_label;
    // `decide` is captured by value because the answer may come after this handler has returned.
    // No choice, an empty list or an empty first path all give no destination.
    dialogs->show_file(std::move(dialog), [decide](std::optional<std::vector<std::string>> chosen) {
      if (chosen && !chosen->empty() && !chosen->front().empty()) {
        decide(chosen->front());
      } else {
        decide(std::nullopt);
      }
    });
  });
}

}  // namespace wendle
