#pragma once
// Module "opener": opens a URL or a path in the user's default program, or
// shows a file in its folder, but only what a scope of the call's grants
// allows. No grant of this program carries a scope, so every URL and every
// path is refused and nothing is started.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/opener.h"
#include "shell_plugins/plugin_module.h"

namespace wendle::plugins {

// The allowed entries of a grant's scope: {"url": glob} or {"path": glob}.
using OpenerScopeLookup = std::function<std::vector<nlohmann::json>(std::uint64_t scope)>;

std::string url_not_allowed_error(std::string_view url);    // "Not allowed to open url {}"
std::string path_not_allowed_error(std::string_view path);  // "Not allowed to open path {}"
std::string reveal_not_allowed_error(std::string_view path);  // "Not allowed to reveal path {}"

class OpenerPlugin final : public PluginModule {
 public:
  explicit OpenerPlugin(std::shared_ptr<platform::Opener> opener, OpenerScopeLookup scopes = {});
  std::string_view name() const override { return "opener"; }

 private:
  bool allowed(const PluginCall& call, std::string_view kind, std::string_view target) const;

  std::shared_ptr<platform::Opener> opener_;
  OpenerScopeLookup scopes_;
};

}  // namespace wendle::plugins
