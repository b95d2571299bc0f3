#pragma once
// What shell windows may show and what their pages may start: the page
// origins, links the user opens elsewhere, the end of a page's listeners and
// shortcuts with its document, and downloads that ask where to save.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/application.h"
#include "platform/services.h"

namespace wendle {

// The origin of the proven server at `server_url` becomes a page origin, with
// the shell's own asset origin; call before window "main" is sent there.
void admit_server_origin(platform::Application& app, std::string_view server_url);

// The folder a download is first proposed in: the desktop's download folder,
// else "Downloads" in the home folder.
std::filesystem::path default_download_folder();

// Sets the page origins to the asset origin alone, and wires links and
// downloads to `services`; a window's document that changed or went tells
// `page_ended` its label.
void wire_page_policy(platform::Application& app, const platform::Services& services,
                      std::function<void(const std::string& label)> page_ended);

}  // namespace wendle
