/*
 * Reads the small attribute files of each supply and reduces them to one power state. A first pass
 * over the supplies, in name order, notes whether any that is not a battery is online and picks
 * the battery to report; the battery's charge and status are read next, and the source is decided
 * from both. A missing or malformed attribute counts as unknown, so the fields that depend on it
 * stay unset.
 */
#include "platform/linux/power_supply_sysfs.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/file_replace.h"

namespace platform::linux_gtk {
namespace {

std::optional<std::string> read_attribute(const std::filesystem::path& supply, const char* name) {
  // An attribute is one short line (the kernel's page at most).
  auto text = core::read_regular_file(supply / name, 4096);
  if (!text) return std::nullopt;
  std::string value = text->substr(0, text->find('\n'));
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) value.pop_back();
  return value;
}

// Accepts only text that is a number to its end: "85%" gives nothing, as do empty text and a value
// out of range, for which stoll throws.
std::optional<long long> read_number(const std::filesystem::path& supply, const char* name) {
  auto text = read_attribute(supply, name);
  if (!text || text->empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const long long value = std::stoll(*text, &used);
    if (used != text->size()) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

PowerInfo read_power_supply(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> supplies;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) supplies.push_back(entry.path());
  // Directory order is unspecified; sorting makes the choice between BAT0 and BAT1 the same on
  // every call.
  std::sort(supplies.begin(), supplies.end());

  bool any_mains = false, mains_online = false;
  std::optional<std::filesystem::path> battery;
  for (const auto& supply : supplies) {
    const auto type = read_attribute(supply, "type");
    if (!type) continue;
    if (*type == "Battery") {
      // Mice and keyboards report batteries too; only the system's counts.
      if (read_attribute(supply, "scope") == std::optional<std::string>("Device")) continue;
      // Only an explicit 0 rules a battery out; one without this attribute counts as present.
      if (read_number(supply, "present") == std::optional<long long>(0)) continue;
      if (!battery) battery = supply;
    } else if (auto online = read_number(supply, "online")) {
      any_mains = true;
      mains_online = mains_online || *online != 0;
    }
  }

  PowerInfo info;
  std::optional<std::string> status;
  if (battery) {
    status = read_attribute(*battery, "status");
    std::optional<long long> percent = read_number(*battery, "capacity");
    if (!percent) {
      auto now = read_number(*battery, "energy_now"), full = read_number(*battery, "energy_full");
      // Both values are read again even if just one was missing, so an energy figure is never
      // divided by a charge figure.
      if (!now || !full) now = read_number(*battery, "charge_now"), full = read_number(*battery, "charge_full");
      // Counts near the type's limit must not overflow on the way: the share
      // is taken in floating point and only a plausible one is kept.
      if (now && full && *full > 0) {
        // 20 of 30 gives 66.67, which the cast below cuts to 66.
        const long double share = static_cast<long double>(*now) * 100 / static_cast<long double>(*full);
        if (share >= 0 && share <= 255) percent = static_cast<long long>(share);
      }
    }
    // The range check must come before the narrowing, where 300 would turn into 44.
    if (percent && *percent >= 0 && *percent <= 255) info.battery_percent = static_cast<std::uint8_t>(*percent);
    if (status == std::optional<std::string>("Charging") || status == std::optional<std::string>("Full")) {
      info.battery_charging = true;
    } else if (status == std::optional<std::string>("Discharging") ||
               status == std::optional<std::string>("Not charging")) {
      info.battery_charging = false;
    }
  }

  // The order matters: an online supply wins even while the battery reports "Discharging". The
  // battery's status decides only when no other supply has a readable online state.
  if (mains_online) {
    info.source = "ac";
  } else if (any_mains && battery) {
    info.source = "battery";
  } else if (battery && status == std::optional<std::string>("Discharging")) {
    info.source = "battery";
  } else if (battery && info.battery_charging == true) {
    info.source = "ac";
  }
  if (info.source) info.on_ac_power = *info.source == "ac";
  return info;
}

}  // namespace platform::linux_gtk
