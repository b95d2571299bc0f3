// Power source and battery from power-supply folders laid out as the kernel
// does.
#include <gtest/gtest.h>

#include "platform/linux/power_supply_sysfs.h"
#include "tests/support/temp_dir.h"

namespace platform::linux_gtk {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

struct Supply {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
};

TEST(PowerSupply, Table) {
  struct Case {
    std::string label;
    std::vector<Supply> supplies;
    std::optional<std::string> source;
    std::optional<int> percent;
    std::optional<bool> charging;
  };
  const Supply mains_on{"AC", {{"type", "Mains\n"}, {"online", "1\n"}}};
  const Supply mains_off{"AC", {{"type", "Mains\n"}, {"online", "0\n"}}};
  auto battery = [](std::string status, std::string capacity) {
    return Supply{"BAT0", {{"type", "Battery\n"}, {"status", status + "\n"}, {"capacity", capacity + "\n"},
                           {"present", "1\n"}}};
  };
  const std::vector<Case> cases = {
      {"on mains, charging", {mains_on, battery("Charging", "64")}, "ac", 64, true},
      {"on mains, full", {mains_on, battery("Full", "100")}, "ac", 100, true},
      {"on mains, held at a limit", {mains_on, battery("Not charging", "80")}, "ac", 80, false},
      {"on battery", {mains_off, battery("Discharging", "41")}, "battery", 41, false},
      {"no mains entry, discharging", {battery("Discharging", "12")}, "battery", 12, false},
      {"desktop on mains only", {mains_on}, "ac", std::nullopt, std::nullopt},
      {"nothing known", {}, std::nullopt, std::nullopt, std::nullopt},
      {"a mouse battery does not count",
       {mains_off, Supply{"hidpp_battery_0", {{"type", "Battery\n"}, {"scope", "Device\n"}, {"status", "Discharging\n"},
                                              {"capacity", "5\n"}}}},
       std::nullopt, std::nullopt, std::nullopt},
      {"capacity from energy",
       {mains_off, Supply{"BAT1", {{"type", "Battery\n"}, {"status", "Discharging\n"}, {"energy_now", "25000\n"},
                                   {"energy_full", "50000\n"}}}},
       "battery", 50, false},
      {"energy counts near the limit",
       {mains_off, Supply{"BAT1", {{"type", "Battery\n"}, {"status", "Discharging\n"},
                                   {"energy_now", "9223372036854775807\n"}, {"energy_full", "9223372036854775807\n"}}}},
       "battery", 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    std::filesystem::create_directories(dir.path());
    for (const auto& s : c.supplies) {
      for (const auto& [name, value] : s.attributes) write_file(dir / s.name / name, value);
    }
    const PowerInfo info = read_power_supply(dir.path());
    EXPECT_EQ(info.source, c.source);
    EXPECT_EQ(info.on_ac_power, c.source ? std::optional<bool>(*c.source == "ac") : std::nullopt);
    EXPECT_EQ(info.battery_percent ? std::optional<int>(*info.battery_percent) : std::nullopt, c.percent);
    EXPECT_EQ(info.battery_charging, c.charging);
  }
}

}  // namespace
}  // namespace platform::linux_gtk
