/*
 * Answers the "path" commands of pages by computing folders and path texts. A folder name goes
 * through resolve_directory, which asks the environment first, then falls back to a default under
 * HOME or reads the entries in "user-dirs.dirs". Commands that answer a whole path pass it through
 * normal and text_of, so pages see one spelling of it and no empty text. The environment lookup
 * and the file are consulted again on each call. Failures travel back as a Result up to the
 * command.
 */
#include "shell_plugins/path_plugin.h"

#include <fmt/format.h>

#include <map>
#include <sstream>

#include "core/file_read.h"

namespace wendle::plugins {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kUserDirsLimit = 64 * 1024;

// Normal form: "." and ".." folded away, no trailing separator.
fs::path normal(const fs::path& p) {
  // Works on the text alone: links are not followed, so "a/link/.." becomes "a" wherever the link
  // leads.
  fs::path out = p.lexically_normal();
  // "a/b/" has an empty file name and shrinks to "a/b". The root "/" has one too, but no relative
  // part, so it stays whole.
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

// Unset, empty and relative values all come back as nothing, so callers need only one fallback.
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

// HOME is needed only when the variable gives nothing: with XDG_CACHE_HOME set, the cache folder
// resolves even without a home. Otherwise HOME=/home/u and ".cache" give /home/u/.cache.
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
  // A dozen lines; a file far larger is not the desktop's.
  auto text = core::read_file(*config / "user-dirs.dirs", kUserDirsLimit);
  // An unread file is reported but not fatal: the empty stream below then leaves `found` unset, as
  // if no folder had been configured.
  if (!text) core::report_unread_file(text.error(), "no user folders set");
  std::istringstream in(text ? std::move(*text) : std::string());
  // The "=" belongs to the key, so a match ends exactly where the value starts. Comment lines and
  // indented lines do not match.
  const std::string key = fmt::format("XDG_{}_DIR=", name);
  std::optional<fs::path> found;
  // The last usable line for the key wins; a malformed later one is skipped and keeps the earlier
  // result.
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    // The size test comes first because a lone quote is both front and back, and removing two
    // characters from it would underflow the length.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) {
      // Dropping the five characters of "$HOME" leaves "/Music", and relative_path makes that
      // "Music". Without it the absolute right side would replace the home folder instead of
      // extending it.
      found = *h / fs::path(value.substr(5)).relative_path();
    } else if (fs::path(value).is_absolute()) {
      found = fs::path(value);
    }
  }
  // A folder set to the home folder itself means "not in use".
  if (found && normal(*found) == normal(*h)) return std::nullopt;
  return found;
}

// Unlike the desktop, these folders have no default: a missing entry, or one that points at the
// home folder, is an error.
core::Result<fs::path> required_user_dir(const PathFacts& facts, std::string_view name, std::string_view folder) {
  if (auto dir = user_dir(facts, name)) return *dir;
  return core::fail("no {} folder is set up on this desktop", folder);
}

}  // namespace

core::Result<fs::path> resolve_directory(const PathFacts& facts, std::string_view directory) {
  const std::string& id = facts.identifier;
  // Hands a failed parent on unchanged, so the page reads the original reason, such as the missing
  // HOME.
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
  // No default here: a runtime folder cannot be derived from HOME, so a missing variable is an
  // error.
  if (directory == "runtime") {
    if (auto v = absolute_env(facts, "XDG_RUNTIME_DIR")) return *v;
    return core::fail("no runtime folder: XDG_RUNTIME_DIR is not set");
  }
  if (directory == "temp") return absolute_env(facts, "TMPDIR").value_or(fs::path("/tmp"));
  if (directory == "resource") return facts.resources;
  // Falls back to "Desktop" under the home folder whenever user_dir has no answer, which includes
  // an entry set to the home folder itself.
  if (directory == "desktop") {
    if (auto dir = user_dir(facts, "DESKTOP")) return *dir;
    return under(home(facts), "Desktop");
  }
  // Maps the page's name to the middle of the XDG key and to the word used in the error text. The
  // transparent std::less<> lets find take the string_view without building a string.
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

// An empty path means the current folder, so joining no parts answers "." rather than an empty
// text.
std::string text_of(const fs::path& p) {
  std::string out = p.string();
  return out.empty() ? std::string(".") : out;
}

struct DirectoryArgs {
  std::string directory;
  std::optional<std::string> path;
  static auto json_record() {
    using R = DirectoryArgs;
    return core::record<R>("DirectoryArgs", core::field("directory", &R::directory), core::field("path", &R::path));
  }
};

struct PathsArgs {
  std::vector<std::string> paths;
  static auto json_record() { return core::record<PathsArgs>("PathsArgs", core::field("paths", &PathsArgs::paths)); }
};

struct PathArgs {
  std::string path;
  static auto json_record() { return core::record<PathArgs>("PathArgs", core::field("path", &PathArgs::path)); }
};

struct BasenameArgs {
  std::string path;
  std::optional<std::string> ext;
  static auto json_record() {
    using R = BasenameArgs;
    return core::record<R>("BasenameArgs", core::field("path", &R::path), core::field("ext", &R::ext));
  }
};

core::Result<core::JsonValue> resolve_named_directory(CommandCall& call, const DirectoryArgs& args) {
  auto dir = resolve_directory(*call.state<PathFacts>(), args.directory);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The extra path is joined before normalizing, so its "." and ".." parts are folded together
  // with the folder's own.
  return text_of(normal(args.path ? *dir / *args.path : *dir));
}

// "join" puts the parts together as they are; "resolve" starts from the
// working folder.
core::Result<core::JsonValue> join_paths(const PathsArgs& args, bool from_working_folder) {
  fs::path out;
  if (from_working_folder) {
    // The error_code form turns an unreadable or deleted working folder into a refusal instead of
    // an exception.
    std::error_code ec;
    out = fs::current_path(ec);
    if (ec) return core::fail("no working folder: {}", ec.message());
  }
  // operator/= starts over at an absolute part: "a" then "/b" gives "/b". For "resolve" this means
  // an absolute part drops the working folder.
  for (const auto& p : args.paths) out /= p;
  return text_of(normal(out));
}

// The commands on one "path": each answers its result or its refusal.
CommandDecl on_path(std::string_view name, core::Result<core::JsonValue> (*step)(const fs::path& path)) {
  return plugin_command<PathArgs>("path", name, kRunInline,
                                  [step](CommandCall&, const PathArgs& args) { return step(fs::path(args.path)); });
}

core::Result<core::JsonValue> basename_of(CommandCall&, const BasenameArgs& args) {
  // Normalizing first makes "/a/b/" answer "b"; the raw path would have an empty file name.
  std::string name = normal(fs::path(args.path)).filename().string();
  if (name.empty() || name == "." || name == "..") return core::fail("path has no file name");
  // The ending is compared literally: "photo.png" loses ".png" to become "photo", but with "png"
  // it becomes "photo.". A name equal to the ending is kept, so the answer is never empty.
  if (args.ext && name.size() > args.ext->size() && name.ends_with(*args.ext)) name.resize(name.size() - args.ext->size());
  return name;
}

}  // namespace

// Only "resolve_directory" needs the PathFacts state; the others work from their arguments, plus
// the process's working folder for "resolve".
CommandList path_plugin_commands() {
  CommandList list;
  list.push_back(plugin_command<DirectoryArgs>("path", "resolve_directory", kRunInline, resolve_named_directory)
                     .uses<PathFacts>());
  list.push_back(plugin_command<PathsArgs>("path", "join", kRunInline,
                                           [](CommandCall&, const PathsArgs& args) { return join_paths(args, false); }));
  list.push_back(plugin_command<PathsArgs>("path", "resolve", kRunInline,
                                           [](CommandCall&, const PathsArgs& args) { return join_paths(args, true); }));
  list.push_back(on_path("normalize", [](const fs::path& path) -> core::Result<core::JsonValue> {
    return text_of(normal(path));
  }));
  list.push_back(on_path("is_absolute", [](const fs::path& path) -> core::Result<core::JsonValue> {
    return path.is_absolute();
  }));
  list.push_back(on_path("dirname", [](const fs::path& path) -> core::Result<core::JsonValue> {
    const fs::path trimmed = normal(path);
    // The root counts as its own parent in std::filesystem, so it needs the second test. "/a"
    // still answers "/", while a bare "a" is refused.
    if (!trimmed.has_parent_path() || trimmed == trimmed.root_path()) return core::fail("path has no parent folder");
    return text_of(trimmed.parent_path());
  }));
  list.push_back(on_path("extname", [](const fs::path& path) -> core::Result<core::JsonValue> {
    // Only the last suffix counts: "x.tar.gz" gives "gz". A leading dot alone, as in ".profile",
    // is no extension.
    const fs::path ext = normal(path).extension();
    if (ext.empty()) return core::fail("path has no extension");
    // extension() includes the dot, and the check above guarantees at least that one character to
    // skip.
    return ext.string().substr(1);
  }));
  list.push_back(plugin_command<BasenameArgs>("path", "basename", kRunInline, basename_of));
  return list;
}

}  // namespace wendle::plugins
