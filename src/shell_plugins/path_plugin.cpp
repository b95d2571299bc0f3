#include "shell_plugins/path_plugin.h"

#include <fmt/format.h>

#include <fstream>
#include <map>

#include "shell_plugins/plugin_args.h"

namespace wendle::plugins {

namespace fs = std::filesystem;

namespace {

// Normal form: "." and ".." folded away, no trailing separator.
fs::path normal(const fs::path& p) {
  fs::path out = p.lexically_normal();
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

std::optional<fs::path> absolute_env(const PathFacts& facts, std::string_view name) {
  auto value = facts.env(name);
  // The XDG rules ignore a relative setting.
  if (value && !value->empty() && fs::path(*value).is_absolute()) return fs::path(*value);
  return std::nullopt;
}

core::Result<fs::path> home(const PathFacts& facts) {
  if (auto h = absolute_env(facts, "HOME")) return *h;
  return core::fail("no home folder: HOME is not set");
}

core::Result<fs::path> base(const PathFacts& facts, std::string_view variable, std::string_view fallback) {
  if (auto v = absolute_env(facts, variable)) return *v;
  auto h = home(facts);
  if (!h) return h;
  return *h / fallback;
}

// A folder from "user-dirs.dirs": XDG_<NAME>_DIR="$HOME/Name".
std::optional<fs::path> user_dir(const PathFacts& facts, std::string_view name) {
  auto config = base(facts, "XDG_CONFIG_HOME", ".config");
  auto h = home(facts);
  if (!config || !h) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  const std::string key = fmt::format("XDG_{}_DIR=", name);
  std::optional<fs::path> found;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) {
      found = *h / fs::path(value.substr(5)).relative_path();
    } else if (fs::path(value).is_absolute()) {
      found = fs::path(value);
    }
  }
  // A folder set to the home folder itself means "not in use".
  if (found && normal(*found) == normal(*h)) return std::nullopt;
  return found;
}

core::Result<fs::path> required_user_dir(const PathFacts& facts, std::string_view name, std::string_view folder) {
  if (auto dir = user_dir(facts, name)) return *dir;
  return core::fail("no {} folder is set up on this desktop", folder);
}

}  // namespace

core::Result<fs::path> resolve_directory(const PathFacts& facts, std::string_view directory) {
  const std::string& id = facts.identifier;
  auto under = [](core::Result<fs::path> parent, const fs::path& child) -> core::Result<fs::path> {
    if (!parent) return parent;
    return *parent / child;
  };
  if (directory == "home") return home(facts);
  if (directory == "config") return base(facts, "XDG_CONFIG_HOME", ".config");
  if (directory == "data" || directory == "localData") return base(facts, "XDG_DATA_HOME", ".local/share");
  if (directory == "cache") return base(facts, "XDG_CACHE_HOME", ".cache");
  if (directory == "executable") return base(facts, "XDG_BIN_HOME", ".local/bin");
  if (directory == "font") return under(base(facts, "XDG_DATA_HOME", ".local/share"), "fonts");
  if (directory == "appConfig") return under(base(facts, "XDG_CONFIG_HOME", ".config"), id);
  if (directory == "appData" || directory == "appLocalData") return under(base(facts, "XDG_DATA_HOME", ".local/share"), id);
  if (directory == "appCache") return under(base(facts, "XDG_CACHE_HOME", ".cache"), id);
  if (directory == "appLog") return under(base(facts, "XDG_DATA_HOME", ".local/share"), fs::path(id) / "logs");
  if (directory == "runtime") {
    if (auto v = absolute_env(facts, "XDG_RUNTIME_DIR")) return *v;
    return core::fail("no runtime folder: XDG_RUNTIME_DIR is not set");
  }
  if (directory == "temp") return absolute_env(facts, "TMPDIR").value_or(fs::path("/tmp"));
  if (directory == "resource") return facts.resources;
  if (directory == "desktop") {
    if (auto dir = user_dir(facts, "DESKTOP")) return *dir;
    return under(home(facts), "Desktop");
  }
  static const std::map<std::string, std::pair<std::string_view, std::string_view>, std::less<>> user_dirs{
      {"audio", {"MUSIC", "music"}},         {"document", {"DOCUMENTS", "documents"}},
      {"download", {"DOWNLOAD", "download"}}, {"picture", {"PICTURES", "pictures"}},
      {"public", {"PUBLICSHARE", "public"}},  {"template", {"TEMPLATES", "templates"}},
      {"video", {"VIDEOS", "videos"}},
  };
  if (auto it = user_dirs.find(directory); it != user_dirs.end()) {
    return required_user_dir(facts, it->second.first, it->second.second);
  }
  return core::fail("unknown folder {}", directory);
}

namespace {

std::string text_of(const fs::path& p) {
  std::string out = p.string();
  return out.empty() ? std::string(".") : out;
}

}  // namespace

PathPlugin::PathPlugin(PathFacts facts) : facts_(std::move(facts)) {
  commands_["resolve_directory"] = [this](PluginCall& call, const platform::IpcReply& reply) {
    PluginArgs args(call);
    auto directory = args.text("directory");
    if (!directory) return (void)reply.reject(std::move(directory.error()));
    auto sub = args.optional_text("path");
    if (!sub) return (void)reply.reject(std::move(sub.error()));
    auto dir = resolve_directory(facts_, *directory);
    if (!dir) return (void)reply.reject(std::move(dir.error()));
    reply.resolve(text_of(normal(sub->has_value() ? *dir / **sub : *dir)));
  };
  // "join" puts the parts together as they are; "resolve" starts from the
  // working folder.
  auto joining = [](bool from_working_folder) {
    return [from_working_folder](PluginCall& call, const platform::IpcReply& reply) {
      PluginArgs args(call);
      auto paths = args.texts("paths");
      if (!paths) return (void)reply.reject(std::move(paths.error()));
      fs::path out;
      if (from_working_folder) {
        std::error_code ec;
        out = fs::current_path(ec);
        if (ec) return (void)reply.reject(fmt::format("no working folder: {}", ec.message()));
      }
      for (const auto& p : *paths) out /= p;
      reply.resolve(text_of(normal(out)));
    };
  };
  commands_["join"] = joining(false);
  commands_["resolve"] = joining(true);

  // The commands on one "path": each answers its result or its refusal.
  using PathStep = std::function<core::Result<core::JsonValue>(PluginArgs& args, const fs::path& path)>;
  auto on_path = [](PathStep step) {
    return [step = std::move(step)](PluginCall& call, const platform::IpcReply& reply) {
      PluginArgs args(call);
      auto path_text = args.text("path");
      if (!path_text) return (void)reply.reject(std::move(path_text.error()));
      reply.answer(step(args, fs::path(*path_text)));
    };
  };
  commands_["normalize"] = on_path([](PluginArgs&, const fs::path& path) -> core::Result<core::JsonValue> {
    return text_of(normal(path));
  });
  commands_["is_absolute"] = on_path([](PluginArgs&, const fs::path& path) -> core::Result<core::JsonValue> {
    return path.is_absolute();
  });
  commands_["dirname"] = on_path([](PluginArgs&, const fs::path& path) -> core::Result<core::JsonValue> {
    const fs::path trimmed = normal(path);
    if (!trimmed.has_parent_path() || trimmed == trimmed.root_path()) return core::fail("path has no parent folder");
    return text_of(trimmed.parent_path());
  });
  commands_["extname"] = on_path([](PluginArgs&, const fs::path& path) -> core::Result<core::JsonValue> {
    const fs::path ext = normal(path).extension();
    if (ext.empty()) return core::fail("path has no extension");
    return ext.string().substr(1);
  });
  commands_["basename"] = on_path([](PluginArgs& args, const fs::path& path) -> core::Result<core::JsonValue> {
    auto ext = args.optional_text("ext");
    if (!ext) return std::unexpected(ext.error());
    std::string name = normal(path).filename().string();
    if (name.empty() || name == "." || name == "..") return core::fail("path has no file name");
    if (ext->has_value() && name.size() > (*ext)->size() && name.ends_with(**ext)) {
      name.resize(name.size() - (*ext)->size());
    }
    return name;
  });
}

}  // namespace wendle::plugins
