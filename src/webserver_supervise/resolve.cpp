/*
 * Picks the server script, the Node binary, the data folder and the port from the shell's own
 * location, the disk and the environment. For the script and the packaged Node, one function lists
 * candidates and another returns the first that passes its test on disk, so list order is priority
 * and dedupe_candidate_paths has to keep it. The Node and port lookups end in a fallback value,
 * the script lookup in an error and the data folder in nullopt.
 */
#include "webserver_supervise/resolve.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "webserver_supervise/run_captured.h"

namespace wendle {
namespace {

std::optional<std::string> env_text(const char* name) { return core::env_get(name); }

// The lead byte gives the length, 1 to 4, and each further byte must have the form 10xxxxxx. A
// sequence cut short by the end fails: E4 BD asks for three bytes and has two.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

bool is_regular_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && !ec;
}

// Component-wise form: a trailing or doubled separator makes no difference.
std::string comparable(const fs::path& p) {
  std::string out;
  bool first = true;
  for (const auto& part : p) {
    if (part.empty()) continue;
    if (!first && part.native() != "/") out += '/';
    out += part.native();
    // After the root no separator is due, so "/" and "usr" join as "/usr" and not "//usr".
    first = part.native() == "/";
  }
  return out;
}

}  // namespace

fs::path web_server_script_location() { return fs::path("dist") / "web" / "webServer.cjs"; }

// The first spelling of a path is kept unchanged and later equals are dropped, so an entry never
// loses its place to a duplicate.
std::vector<fs::path> dedupe_candidate_paths(const std::vector<fs::path>& paths) {
  std::vector<fs::path> out;
  std::set<std::string> seen;
  for (const auto& p : paths) {
    if (seen.insert(comparable(p)).second) out.push_back(p);
  }
  return out;
}

// With resources in /A/Contents/Resources and the executable /A/Contents/MacOS/app, seven entries
// are pushed and five remain: Resources/_up_, Resources, Contents, MacOS and /A. The comparisons
// with parent_path stop at the file system root, which is its own parent.
std::vector<fs::path> web_server_script_candidates(const ShellPaths& shell) {
  std::vector<fs::path> c;
  if (shell.resource_dir) {
    const fs::path& r = *shell.resource_dir;
    c.push_back(r / "_up_");
    c.push_back(r);
    if (r.has_parent_path() && r.parent_path() != r) c.push_back(r.parent_path());
  }
  if (shell.executable && shell.executable->has_parent_path()) {
    fs::path exe_dir = shell.executable->parent_path();
    c.push_back(exe_dir);
    if (exe_dir.has_parent_path() && exe_dir.parent_path() != exe_dir) {
      fs::path contents = exe_dir.parent_path();
      c.push_back(contents);
      c.push_back(contents / "Resources");
      if (contents.has_parent_path() && contents.parent_path() != contents) c.push_back(contents.parent_path());
    }
  }
  return dedupe_candidate_paths(c);
}

core::Result<ServerScript> locate_web_server_script(const ShellPaths& shell) {
  for (const auto& root : web_server_script_candidates(shell)) {
    fs::path script = root / web_server_script_location();
    if (exists_following_links(script)) return ServerScript{script, root};
  }
  return core::fail("Could not find {} in current directory, resource directory, or executable-relative paths",
                    web_server_script_location().string());
}

std::optional<fs::path> resolve_data_dir() {
  // The first variable that is set decides; whether the folder exists is not checked here.
  if (auto d = env_text("KEELWORK_DATA_DIR")) return fs::path(*d);
  if (auto h = env_text("HOME")) return fs::path(*h) / ".keelwork";
  if (auto h = env_text("USERPROFILE")) return fs::path(*h) / ".keelwork";
  return std::nullopt;
}

std::vector<fs::path> packaged_node_candidates(const fs::path& server_root,
                                               const std::optional<fs::path>& resource_dir) {
  static const std::vector<std::vector<const char*>> kLocations = {
      {"dist", "bundled-node", "bin", "node"}, {"dist", "bundled-node", "node"},
      {"bundled-node", "bin", "node"},         {"bundled-node", "node"},
      {"dist", "bundled-node", "node.exe"},    {"bundled-node", "node.exe"},
  };
  std::vector<fs::path> roots{server_root};
  if (resource_dir) {
    roots.push_back(*resource_dir / "_up_");
    roots.push_back(*resource_dir);
  }
  std::vector<fs::path> out;
  // Roots are the outer loop, so all six locations below server_root come before those below the
  // resource folder.
  for (const auto& root : roots) {
    for (const auto& loc : kLocations) {
      fs::path p = root;
      for (const char* part : loc) p /= part;
      out.push_back(p);
    }
  }
  return dedupe_candidate_paths(out);
}

std::optional<fs::path> find_packaged_node(const fs::path& server_root,
                                           const std::optional<fs::path>& resource_dir) {
  for (const auto& c : packaged_node_candidates(server_root, resource_dir)) {
    if (is_regular_following_links(c)) return c;
  }
  return std::nullopt;
}

// Tries the packaged runtime, NODE_BINARY, two fixed install paths, then nvm under HOME.
// NODE_BINARY is taken without a look at the disk; the last resort is the bare name "node", which
// whoever starts it must find.
fs::path resolve_node_binary(const fs::path& server_root, const std::optional<fs::path>& resource_dir) {
  if (auto packaged = find_packaged_node(server_root, resource_dir)) return *packaged;
  if (auto nb = env_text("NODE_BINARY"); nb && valid_utf8(*nb)) return fs::path(*nb);
  for (const char* p : {"/usr/local/bin/node", "/opt/homebrew/bin/node"}) {
    if (exists_following_links(p)) return p;
  }
  if (auto home = env_text("HOME"); home && valid_utf8(*home)) {
    fs::path versions = fs::path(*home) / ".nvm" / "versions" / "node";
    std::vector<std::string> names;
    std::error_code ec;
    // A missing folder sets ec and leaves names empty; an error midway ends the scan but keeps the
    // names read so far.
    for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().native());
    }
    if (!names.empty()) {
      // Byte order, descending: the newest-looking name is not what counts.
      std::sort(names.begin(), names.end(), std::greater<>());
      // Only the first name is tried: "v9.1.0" sorts before "v20.1.0" because '9' is above '2'.
      fs::path candidate = versions / names.front() / "bin" / "node";
      if (exists_following_links(candidate)) return candidate;
    }
  }
  return "node";
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(ch - '0');
    // Checked after each digit, so value is at most 655359 before the test and cannot overflow,
    // however long the text. "65536" fails on its last digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string web_port_fallback_notice(std::string_view value) {
  // nlohmann's dump() throws on invalid UTF-8, so the bytes are repaired first.
  return fmt::format("KEELWORK_WEB_PORT={} is not a port number (0-65535); using {}",
                     nlohmann::json(lossy_utf8(value)).dump(), kDefaultWebPort);
}

std::uint16_t resolve_web_port() {
  auto v = env_text("KEELWORK_WEB_PORT");
  if (!v) return kDefaultWebPort;
  auto port = valid_utf8(*v) ? parse_port_text(*v) : std::nullopt;
  if (port) return *port;
  // The port is read on every use; the user hears of a bad value once.
  static std::atomic<bool> said{false};
  // exchange returns the old value, so only one of several threads arriving together prints.
  if (!said.exchange(true)) {
    const std::string line = web_port_fallback_notice(*v) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return kDefaultWebPort;
}

}  // namespace wendle
