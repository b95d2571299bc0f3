/*
 * Checks before a launch that the bundle holds what the web server needs. Each check yields a
 * BootResource with a status and, on failure, a message; a missing item does not stop the checks
 * after it. The native module is found through a JSON manifest, which must itself be valid before
 * the file it names is looked at. The full list goes to the caller, and preflight_failure then
 * turns the required entries that are not present into one error text.
 */
#include "webserver_supervise/preflight.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/file_read.h"
#include "webserver_supervise/run_captured.h"

namespace wendle {
namespace {

namespace fs = std::filesystem;

std::string path_text(const fs::path& p) { return lossy_utf8(p.native()); }

// A list of a few native modules.
constexpr std::size_t kNativeManifestLimit = 1024 * 1024;

// Passes on only the reason of a failed read, because the caller puts the path into its own
// message. A manifest over the limit is not read whole.
core::Result<std::string> read_text_file(const fs::path& p) {
  auto text = core::read_file(p, kNativeManifestLimit);
  if (!text) return core::fail(text.error().reason);
  return std::move(*text);
}

// The path is that of the item at fault: the manifest when it is unusable, or the declared module
// when that is absent. The entry is required, so either case stops the launch.
BootResource missing_native(const fs::path& path, std::string message) {
  return BootResource{"better-sqlite3-native", "better-sqlite3 native module", "native-module",
                      path_text(path), true, "missing", std::move(message)};
}

// Shows the value as JSON, so a string keeps its quotes: kind="x", against kind=n/a for an absent
// key. Invalid UTF-8 is replaced, since dump would otherwise throw while an error is being
// described.
std::string member_or_na(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? "n/a" : it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

BootResource check_bundle_resource(std::string_view id, std::string_view label, std::string_view kind,
                                   const fs::path& path, bool required, bool executable) {
  BootResource r{std::string(id), std::string(label), std::string(kind), path_text(path), required, "", {}};
  struct stat st {};
  // stat follows symlinks, so a link to a regular file counts as present. A folder, or a path that
  // cannot be examined, is reported as missing.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // Any one of the three execute bits is enough: mode 0744 passes and 0644 does not. It does not
    // test whether the current user is the one allowed to run it.
    if (executable && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
      r.status = "not-executable";
      r.message = "resource exists but is not executable";
    } else {
      r.status = "present";
    }
  } else {
    r.status = "missing";
    r.message = "resource missing from packaged bundle";
  }
  return r;
}

BootResource check_native_module(const fs::path& server_root) {
  const fs::path manifest = server_root / "dist" / "native" / "manifest.json";
  const std::string mtext = path_text(manifest);
  auto text = read_text_file(manifest);
  if (!text) {
    return missing_native(manifest, fmt::format("native manifest {} unusable: unreadable ({})", mtext, text.error()));
  }
  nlohmann::json j;
  try {
    // This parse throws on bad JSON, and the catch turns that into an ordinary missing entry, so a
    // broken manifest does not end the shell.
    j = nlohmann::json::parse(*text);
  } catch (const std::exception& e) {
    return missing_native(manifest, fmt::format("native manifest {} unusable: unreadable ({})", mtext, e.what()));
  }
  auto unusable = [&](const std::string& inner) {
    return missing_native(manifest, fmt::format("native manifest {} unusable: {}", mtext, inner));
  };
  if (!j.is_object()) {
    return unusable(fmt::format("invalid manifest: not a JSON object ({})",
                                j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  }
  auto kind = j.find("kind");
  auto version = j.find("schemaVersion");
  auto modules = j.find("modules");
  // The order of the tests matters: each value is first found, then checked for its type, and only
  // then read. A schemaVersion of 1 fits, while "1", 1.0 and -1 do not.
  bool fits = kind != j.end() && kind->is_string() && kind->get<std::string>() == "tolvane_native_dep_manifest" &&
              version != j.end() && version->is_number_unsigned() && version->get<std::uint64_t>() == 1 &&
              modules != j.end() && modules->is_object();
  if (!fits) {
    return unusable(fmt::format("invalid manifest: kind={} schemaVersion={}", member_or_na(j, "kind"),
                                member_or_na(j, "schemaVersion")));
  }
  // Points into the parsed document, which lives until the function returns, so the text is not
  // copied. It stays null when the module has no usable entry.
  const nlohmann::json* native = nullptr;
  if (auto mod = modules->find("better-sqlite3"); mod != modules->end() && mod->is_object()) {
    if (auto n = mod->find("native"); n != mod->end()) native = &*n;
  }
  if (native == nullptr || !native->is_string() || native->get<std::string>().empty()) {
    return unusable("declares no native file for 'better-sqlite3'");
  }
  const fs::path declared = server_root / native->get<std::string>();
  std::error_code ec;
  // The form with an error code does not throw; a path that cannot be examined counts as missing.
  // This test comes first so that the message can name both the file and the manifest declaring
  // it.
  if (!fs::is_regular_file(declared, ec)) {
    return missing_native(declared, fmt::format("native file {} declared by native manifest {} is missing from the bundle",
                                                path_text(declared), mtext));
  }
  // The module is loaded by the runtime and not run as a program, so no execute bit is asked for.
  return check_bundle_resource("better-sqlite3-native", "better-sqlite3 native module", "native-module", declared,
                               true, false);
}

// The order here is also the order of names in the failure text. The public keys are the one entry
// marked as not required: their absence is recorded but does not stop the launch. Only the runtime
// must be executable.
std::vector<BootResource> run_resource_preflight(const fs::path& server_root, const fs::path& packaged_runtime) {
  return {
      check_bundle_resource("web-server-script", "webServer bundle", "web-server",
                            server_root / "dist" / "web" / "webServer.cjs", true, false),
      check_bundle_resource("renderer-index", "builtin renderer index", "renderer",
                            server_root / "dist" / "renderer" / "index.html", true, false),
      check_bundle_resource("bundled-node", "bundled Node", "runtime", packaged_runtime, true, true),
      check_bundle_resource("control-plane-public-keys", "control-plane public keys", "resource",
                            server_root / "dist" / "web" / "control-plane-public-keys.json", false, false),
      check_native_module(server_root),
  };
}

std::optional<std::string> preflight_failure(const std::vector<BootResource>& resources) {
  std::string list;
  for (const auto& r : resources) {
    // A required file that exists but is not executable fails here as well, since any status but
    // "present" counts.
    if (!r.required || r.status == "present") continue;
    if (!list.empty()) list += ", ";
    // All failures are gathered into one text, for example "bundled Node (/b/node), webServer
    // bundle (/b/s.cjs)" if the list held them in that order, so that one failed launch names
    // everything that is wrong.
    list += fmt::format("{} ({})", r.label, r.path);
  }
  if (list.empty()) return std::nullopt;
  return fmt::format("Desktop shell resource preflight failed: missing or unusable required resource(s): {}", list);
}

}  // namespace wendle
