/*
 * Hands a release-page link to the system's `open` program once the URL rule accepts it; the
 * status tells of a failed start, not whether a page appeared.
 */
#include "updater/release_page.h"

#include <string>

#include "core/process.h"
#include "core/program_paths.h"
#include "updater/version_rules.h"

namespace wendle::updater {

core::Status open_update_url_with_open_program(std::string_view url) {
  if (auto valid = validate_update_url(url); !valid) return valid;
  if (auto started = core::spawn_detached(core::program_path("open"), {std::string(url)}); !started)
    return core::fail("Failed to open update URL: {}", started.error());
  return core::ok();
}

}  // namespace wendle::updater
