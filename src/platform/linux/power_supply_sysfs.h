#pragma once
// Power source and battery from the kernel's power-supply class folder.
#include <filesystem>

#include "platform/desktop_context.h"

namespace platform::linux_gtk {

inline constexpr const char* kPowerSupplyDir = "/sys/class/power_supply";

// A mains (or USB) supply that is online means "ac"; with supplies that are
// all offline, or none but a discharging battery, "battery". The first system
// battery gives the charge and whether it charges ("Charging" and "Full" do,
// "Discharging" and "Not charging" do not). Nothing known: all absent.
PowerInfo read_power_supply(const std::filesystem::path& dir = kPowerSupplyDir);

}  // namespace platform::linux_gtk
