#pragma once
// Opening a release page the macOS way: the system `open` program, detached.
#include <string_view>

#include "core/result.h"

namespace wendle::updater {

// Checks `url` against the release-page rule, then starts `open` (from the
// program-path table) with the URL as its only argument, detached and not
// waited for. A URL failing the rule never reaches the program.
core::Status open_update_url_with_open_program(std::string_view url);

}  // namespace wendle::updater
