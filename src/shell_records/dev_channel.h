#pragma once
// Development builds are told apart by their bundle identifier: a ".dev"
// suffix, optionally followed by one digit, names a slot 1-9 that moves the
// default web port and data folder so several builds can run side by side.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wendle {

inline constexpr std::uint16_t kDefaultWebPort = 8180;

// The slot after the last ".dev": empty or "1" is 1, one digit 2-9 is that
// slot; anything else is a production build.
std::optional<unsigned> parse_dev_channel_slot(std::string_view bundle_id);

// "dev" with a slot, "prod" without.
std::string_view channel_name(std::optional<unsigned> slot);
std::string_view channel_for_bundle_id(std::string_view bundle_id);

// 8180 plus the slot, 8180 without one.
std::uint16_t default_web_port(std::optional<unsigned> slot);

// ".keelwork-dev" for slot 1, ".keelwork-dev{n}" for slots 2-9.
std::string dev_data_dir_name(unsigned slot);

// The data folder default of a development build: `home` joined with the
// slot's folder name; nothing for a production build.
std::optional<std::filesystem::path> default_dev_data_dir(std::optional<unsigned> slot,
                                                          const std::filesystem::path& home);

// Sets KEELWORK_BUNDLE_ID, KEELWORK_WEB_PORT and (development builds with
// HOME set) KEELWORK_DATA_DIR when each is absent from the environment; a
// variable present even with an empty value is left alone. Prints
// "[channel] dev/test build ({}) → KEELWORK_DATA_DIR={}" before setting the
// data folder.
void apply_channel_env_defaults(std::string_view bundle_id);

}  // namespace wendle
