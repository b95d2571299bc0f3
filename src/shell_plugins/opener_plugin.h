#pragma once
// Module "opener": opens a URL or a path in the user's default program, or
// shows a file in its folder, but only what a scope of the call's grants
// allows. No grant of this program carries a scope, so every URL and every
// path is refused and nothing is started.
#include <cstdint>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/commands/command_decl.h"

namespace wendle::plugins {

// The allowed entries of a grant's scope: {"url": glob} or {"path": glob}.
using OpenerScopeLookup = std::function<std::vector<nlohmann::json>(std::uint64_t scope)>;

// A managed state: where the scopes of the grants are read; without a
// lookup nothing is allowed.
struct OpenerScopes {
  OpenerScopeLookup lookup;
};

std::string url_not_allowed_error(std::string_view url);    // "Not allowed to open url {}"
std::string path_not_allowed_error(std::string_view path);  // "Not allowed to open path {}"
std::string reveal_not_allowed_error(std::string_view path);  // "Not allowed to reveal path {}"

// "plugin:opener|...": uses OpenerScopes and the platform's Services (its
// opener).
CommandList opener_plugin_commands();

}  // namespace wendle::plugins
