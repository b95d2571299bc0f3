#pragma once
// The packaged resources a launch needs, checked before anything starts.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell_records/boot_diagnostics.h"

namespace wendle {

BootResource check_bundle_resource(std::string_view id, std::string_view label, std::string_view kind,
                                   const std::filesystem::path& path, bool required, bool executable);

// The "better-sqlite3" native file declared by "dist/native/manifest.json".
BootResource check_native_module(const std::filesystem::path& server_root);

// The five entries, in order: script, renderer index, packaged runtime,
// control-plane keys, native module.
std::vector<BootResource> run_resource_preflight(const std::filesystem::path& server_root,
                                                 const std::filesystem::path& packaged_runtime);

// The launch's error when a required entry is not present.
std::optional<std::string> preflight_failure(const std::vector<BootResource>& resources);

}  // namespace wendle
