/*
 * Opens URLs, paths and containing folders for a page once the target matches a pattern in the
 * scopes of its grant. Each command is built by the same template, which binds an argument member,
 * a scope kind and a refusal text to open_target. That function asks allowed first and calls the
 * platform's opener only after a match. With no lookup, no scope or no matching entry, the target
 * is refused.
 */
#include "shell_plugins/opener_plugin.h"

#include <fnmatch.h>

#include <filesystem>

#include "platform/services.h"

namespace wendle::plugins {

namespace {

struct UrlArgs {
  std::string url;
  static auto json_record() { return core::record<UrlArgs>("UrlArgs", core::field("url", &UrlArgs::url)); }
};

struct PathArgs {
  std::string path;
  static auto json_record() { return core::record<PathArgs>("PathArgs", core::field("path", &PathArgs::path)); }
};

bool allowed(const CommandCall& call, std::string_view kind, std::string_view target) {
  const auto& lookup = call.state<OpenerScopes>()->lookup;
  if (!lookup) return false;
  std::string text(target);
  if (kind == "path") {
    // A scope names real places: "..", "." and links are resolved first.
    std::error_code ec;
    // Turns "/data/../etc/x" into "/etc/x" before matching. The path need not exist in full: the
    // part that does is resolved and the rest is tidied as text.
    auto canonical = std::filesystem::weakly_canonical(std::filesystem::path(text), ec);
    if (ec || !canonical.is_absolute()) return false;
    text = canonical.string();
  }
  for (std::uint64_t scope : call.grant_scopes()) {
    for (const auto& entry : lookup(scope)) {
      if (!entry.is_object()) continue;
      auto pattern = entry.find(std::string(kind));
      // An entry counts only for its own kind: one with just a "url" never admits a path.
      if (pattern == entry.end() || !pattern->is_string()) continue;
      if (::fnmatch(pattern->get_ref<const std::string&>().c_str(), text.c_str(), 0) == 0) return true;
    }
  }
  return false;
}

// Checks `target` against the scopes as `kind` and opens it, or the folder
// that holds it: the desktop shows a file by opening its folder.
core::Result<core::JsonValue> open_target(const CommandCall& call, std::string_view kind, const std::string& target,
                                          std::string (*refusal)(std::string_view), bool containing_folder) {
  if (!allowed(call, kind, target)) return core::fail(refusal(target));
  auto opener = call.state<platform::Services>()->opener;
  if (!opener) return core::fail("no opener is available");
  // For "/data/a.txt" the scopes are asked about the file, and "/data" is what gets opened.
  const std::string what = containing_folder ? std::filesystem::path(target).parent_path().string() : target;
  WENDLE_TRY(opener->open(what));
  return core::JsonValue(nullptr);
}

}  // namespace

std::string url_not_allowed_error(std::string_view url) { return fmt::format("Not allowed to open url {}", url); }
std::string path_not_allowed_error(std::string_view path) { return fmt::format("Not allowed to open path {}", path); }
std::string reveal_not_allowed_error(std::string_view path) {
  return fmt::format("Not allowed to reveal path {}", path);
}

namespace {

// A command whose argument `Args::*target` is checked against the scopes as
// `kind` before it is opened.
template <class Args>
CommandDecl opening(std::string_view name, std::string Args::*target, std::string_view kind,
                    std::string (*refusal)(std::string_view), bool containing_folder) {
  // The lambda copies `kind` as a view, so its text must outlive the command; the callers below
  // pass literals, which do.
  return plugin_command<Args>(
             "opener", name, kRunInline,
             [=](CommandCall& call, const Args& a) { return open_target(call, kind, a.*target, refusal, containing_folder); },
             kServicePluginArguments)
      .template uses<OpenerScopes, platform::Services>();
}

}  // namespace

CommandList opener_plugin_commands() {
  CommandList list;
  list.push_back(opening("open_url", &UrlArgs::url, "url", url_not_allowed_error, false));
  list.push_back(opening("open_path", &PathArgs::path, "path", path_not_allowed_error, false));
  list.push_back(opening("reveal_item_in_dir", &PathArgs::path, "path", reveal_not_allowed_error, true));
  return list;
}

}  // namespace wendle::plugins
