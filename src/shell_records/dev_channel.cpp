/*
 * Derives a build's slot from its bundle identifier and turns it into a channel name, a web port
 * and a data folder. parse_dev_channel_slot makes the decision, and the helpers take its optional
 * result, where an empty one means production. apply_channel_env_defaults joins them and puts the
 * results into the process environment, so it has to run before code that reads those variables.
 */
#include "shell_records/dev_channel.h"

#include <fmt/format.h>

#include <cstdio>

#include "core/env.h"

namespace wendle {

std::optional<unsigned> parse_dev_channel_slot(std::string_view bundle_id) {
  // The last match counts: "a.dev.dev3" leaves "3" and gives slot 3, while "a.devtools" leaves
  // "tools" and is production.
  const auto pos = bundle_id.rfind(".dev");
  if (pos == std::string_view::npos) return std::nullopt;
  const std::string_view rest = bundle_id.substr(pos + 4);
  if (rest.empty()) return 1u;
  if (rest.size() != 1) return std::nullopt;  // a leading 0, 10 and above, or non-digits
  const char c = rest.front();
  if (c < '1' || c > '9') return std::nullopt;
  return static_cast<unsigned>(c - '0');
}

std::string_view channel_name(std::optional<unsigned> slot) { return slot ? "dev" : "prod"; }

std::string_view channel_for_bundle_id(std::string_view bundle_id) {
  return channel_name(parse_dev_channel_slot(bundle_id));
}

std::uint16_t default_web_port(std::optional<unsigned> slot) {
  // Slot 3 gives 8183; the highest slot, 9, gives 8189.
  return static_cast<std::uint16_t>(kDefaultWebPort + (slot ? *slot : 0u));
}

std::string dev_data_dir_name(unsigned slot) {
  return slot == 1 ? std::string(".keelwork-dev") : fmt::format(".keelwork-dev{}", slot);
}

std::optional<std::filesystem::path> default_dev_data_dir(std::optional<unsigned> slot,
                                                          const std::filesystem::path& home) {
  if (!slot) return std::nullopt;
  return home / dev_data_dir_name(*slot);
}

void apply_channel_env_defaults(std::string_view bundle_id) {
  const auto slot = parse_dev_channel_slot(bundle_id);
  core::env_set_default("KEELWORK_BUNDLE_ID", bundle_id);
  core::env_set_default("KEELWORK_WEB_PORT", std::to_string(default_web_port(slot)));
  // Leaving when the variable already exists keeps the line below from announcing a folder that
  // would not be applied.
  if (!slot || core::env_get("KEELWORK_DATA_DIR")) return;
  const auto home = core::env_get("HOME");
  if (!home) return;
  const auto dir = default_dev_data_dir(slot, *home)->string();
  const auto line = fmt::format("[channel] dev/test build ({}) → KEELWORK_DATA_DIR={}\n", bundle_id, dir);
  std::fwrite(line.data(), 1, line.size(), stderr);
  core::env_set_default("KEELWORK_DATA_DIR", dir);
}

}  // namespace wendle
