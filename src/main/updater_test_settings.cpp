#include "main/updater_test_settings.h"

#include "core/env.h"
#include "updater/commands.h"

namespace wendle {

void use_updater_test_settings_from_environment() {
  UpdaterTestSource source;
  // Read whenever an updater is built, so a test may change them in between.
  source.apply = [](UpdaterSettings& settings, std::optional<std::filesystem::path>& ca_file) {
    if (auto e = core::env_get("WENDLE_UPDATER_TEST_ENDPOINT")) settings.endpoints = {*e};
    if (auto k = core::env_get("WENDLE_UPDATER_TEST_PUBKEY")) settings.pubkey = *k;
    if (auto ca = core::env_get("WENDLE_UPDATER_TEST_CA_FILE")) ca_file = std::filesystem::path(*ca);
  };
  source.install_on_start = [] { return core::env_get("WENDLE_UPDATER_TEST_INSTALL_ON_START").has_value(); };
  set_updater_test_source(std::move(source));
}

}  // namespace wendle
