#include "shell_plugins/opener_plugin.h"

#include <fnmatch.h>

#include <filesystem>

#include "shell_plugins/service_args.h"

namespace wendle::plugins {

std::string url_not_allowed_error(std::string_view url) { return fmt::format("Not allowed to open url {}", url); }
std::string path_not_allowed_error(std::string_view path) { return fmt::format("Not allowed to open path {}", path); }
std::string reveal_not_allowed_error(std::string_view path) {
  return fmt::format("Not allowed to reveal path {}", path);
}

bool OpenerPlugin::allowed(const PluginCall& call, std::string_view kind, std::string_view target) const {
  if (!scopes_) return false;
  std::string text(target);
  if (kind == "path") {
    // A scope names real places: "..", "." and links are resolved first.
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(std::filesystem::path(text), ec);
    if (ec || !canonical.is_absolute()) return false;
    text = canonical.string();
  }
  for (const CommandGrant* grant : call.grants) {
    if (grant == nullptr || !grant->scope) continue;
    for (const auto& entry : scopes_(*grant->scope)) {
      if (!entry.is_object()) continue;
      auto pattern = entry.find(std::string(kind));
      if (pattern == entry.end() || !pattern->is_string()) continue;
      if (::fnmatch(pattern->get_ref<const std::string&>().c_str(), text.c_str(), 0) == 0) return true;
    }
  }
  return false;
}

OpenerPlugin::OpenerPlugin(std::shared_ptr<platform::Opener> opener, OpenerScopeLookup scopes)
    : opener_(std::move(opener)), scopes_(std::move(scopes)) {
  // Each command: its argument key, the scope kind it is checked against,
  // its refusal, and whether it opens the folder that holds the target.
  auto opening = [this](std::string_view key, std::string_view kind, std::string (*refusal)(std::string_view),
                        bool containing_folder = false) {
    return [this, key, kind, refusal, containing_folder](PluginCall& call, const platform::IpcReply& reply) {
      auto target = required_plugin_arg<std::string>(call, key);
      if (!target) {
        reply.reject(std::move(target.error()));
        return;
      }
      if (!allowed(call, kind, *target)) {
        reply.reject(refusal(*target));
        return;
      }
      if (!opener_) {
        reply.reject("no opener is available");
        return;
      }
      std::string what = *target;
      // The desktop shows a file by opening the folder that holds it.
      if (containing_folder) what = std::filesystem::path(what).parent_path().string();
      if (auto opened = opener_->open(what); !opened) {
        reply.reject(std::move(opened.error()));
      } else {
        reply.resolve(nullptr);
      }
    };
  };
  commands_["open_url"] = opening("url", "url", url_not_allowed_error);
  commands_["open_path"] = opening("path", "path", path_not_allowed_error);
  commands_["reveal_item_in_dir"] = opening("path", "path", reveal_not_allowed_error, true);
}

}  // namespace wendle::plugins
