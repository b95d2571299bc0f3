/*
 * These tests pin down how a bundle identifier selects a slot, and how the slot selects the
 * channel name, the web port and the data folder. The first two compare plain return values with
 * literals. The last runs apply_channel_env_defaults with a new temporary folder for each row,
 * then reads the variables back and compares the text written to standard error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/env.h"
#include "shell_records/dev_channel.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(DevChannelSlot, IdentifierTable) {
  struct Case {
    const char* bundle_id;
    std::optional<unsigned> slot;
    const char* channel;
    std::uint16_t port;
  };
  // After the final ".dev" there may be nothing, which means slot 1, or a single digit from 1 to
  // 9. The port is 8180 plus the slot, so dev9 gives 8189, and an identifier without a slot gives
  // 8180.
  const Case cases[] = {
      {"com.halvard.keelwork", std::nullopt, "prod", 8180},
      {"com.halvard.keelwork.dev", 1, "dev", 8181},
      {"com.halvard.keelwork.dev1", 1, "dev", 8181},
      {"com.halvard.keelwork.dev2", 2, "dev", 8182},
      {"com.halvard.keelwork.dev9", 9, "dev", 8189},
      {"com.halvard.keelwork.dev0", std::nullopt, "prod", 8180},
      {"com.halvard.keelwork.dev05", std::nullopt, "prod", 8180},
      {"com.halvard.keelwork.dev10", std::nullopt, "prod", 8180},
      {"com.halvard.keelwork.dev2a", std::nullopt, "prod", 8180},
      {"com.halvard.keelwork.dev+2", std::nullopt, "prod", 8180},
      {"com.halvard.keelwork.dev-1", std::nullopt, "prod", 8180},
      {"com.halvard.keelwork.dev99999999999999999999", std::nullopt, "prod", 8180},
      {"com.halvard.keelwork.dev2.dev", 1, "dev", 8181},  // only the last ".dev" counts
      {"com.halvard.keelwork.dev.devel", std::nullopt, "prod", 8180},
      {"com.halvard.keelwork.dev\xD9\xA3", std::nullopt, "prod", 8180},  // a non-ASCII digit
      {"", std::nullopt, "prod", 8180},
      {".dev", 1, "dev", 8181},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle_id);
    EXPECT_EQ(wendle::parse_dev_channel_slot(c.bundle_id), c.slot);
    EXPECT_EQ(wendle::channel_for_bundle_id(c.bundle_id), c.channel);
    const auto port = wendle::default_web_port(wendle::parse_dev_channel_slot(c.bundle_id));
    EXPECT_EQ(port, c.port);
    // The bounds hold for refused suffixes too: the twenty-digit row must give 8180, not a port
    // computed from an overflowed number.
    EXPECT_GE(port, 8180);
    EXPECT_LE(port, 8189);
  }
}

TEST(DevChannelSlot, DataFolderNames) {
  // Slot 1 has no digit in its folder name, so the ".dev" and ".dev1" identifiers share one
  // folder; the digit appears from slot 2 on.
  EXPECT_EQ(wendle::dev_data_dir_name(1), ".keelwork-dev");
  EXPECT_EQ(wendle::dev_data_dir_name(2), ".keelwork-dev2");
  EXPECT_EQ(wendle::default_dev_data_dir(9, "/home/u"), std::filesystem::path("/home/u/.keelwork-dev9"));
  EXPECT_EQ(wendle::default_dev_data_dir(std::nullopt, "/home/u"), std::nullopt);
}

TEST(ChannelEnvDefaults, SetOnlyWhatIsAbsent) {
  struct Case {
    const char* name;
    const char* bundle_id;
    // For both presets nullopt means unset and "" means set but empty; the fourth row depends on
    // that difference.
    std::optional<std::string> preset_port;
    std::optional<std::string> preset_data;
    bool home_set;
    std::string expect_port;
    std::optional<std::string> expect_data;  // "{home}" stands for HOME
  };
  const Case cases[] = {
      {"production sets no data folder", "com.halvard.keelwork", std::nullopt, std::nullopt, true, "8180", std::nullopt},
      {"slot 1", "com.halvard.keelwork.dev", std::nullopt, std::nullopt, true, "8181", "{home}/.keelwork-dev"},
      {"slot 3", "com.halvard.keelwork.dev3", std::nullopt, std::nullopt, true, "8183", "{home}/.keelwork-dev3"},
      {"present values, even empty, are kept", "com.halvard.keelwork.dev3", "", "", true, "", ""},
      {"no HOME, no data folder", "com.halvard.keelwork.dev3", std::nullopt, std::nullopt, false, "8183", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    core::ScopedEnv env;
    // Unset explicitly, so that a value inherited from the shell running the tests cannot pass for
    // one the call has set.
    env.unset("KEELWORK_BUNDLE_ID");
    if (c.preset_port) env.set("KEELWORK_WEB_PORT", *c.preset_port);
    else env.unset("KEELWORK_WEB_PORT");
    if (c.preset_data) env.set("KEELWORK_DATA_DIR", *c.preset_data);
    else env.unset("KEELWORK_DATA_DIR");
    if (c.home_set) env.set("HOME", dir.path().string());
    else env.unset("HOME");

    testing::internal::CaptureStderr();
    wendle::apply_channel_env_defaults(c.bundle_id);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(core::env_get("KEELWORK_BUNDLE_ID"), c.bundle_id);
    EXPECT_EQ(core::env_get("KEELWORK_WEB_PORT"), c.expect_port);
    std::optional<std::string> expected_data = c.expect_data;
    // "{home}" is six characters long, so substr(6) keeps "/.keelwork-dev3" and the row's own
    // temporary folder goes in front.
    if (expected_data && expected_data->starts_with("{home}"))
      expected_data = dir.path().string() + expected_data->substr(6);
    EXPECT_EQ(core::env_get("KEELWORK_DATA_DIR"), expected_data);
    // The line is expected only when the call itself chose the folder: a preset, a missing HOME or
    // a production identifier leaves standard error empty.
    const bool announced = !c.preset_data && expected_data.has_value();
    EXPECT_EQ(err, announced ? "[channel] dev/test build (" + std::string(c.bundle_id) +
                                   ") → KEELWORK_DATA_DIR=" + *expected_data + "\n"
                             : "");
  }
}

}  // namespace
