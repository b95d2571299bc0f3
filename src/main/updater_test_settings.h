#pragma once
// Built only into the program the tests run and into in-process tests, never
// into the program users run: the updater's release server, public key and
// trust anchors from WENDLE_UPDATER_TEST_ENDPOINT, WENDLE_UPDATER_TEST_PUBKEY
// and WENDLE_UPDATER_TEST_CA_FILE, and one install right after start-up with
// WENDLE_UPDATER_TEST_INSTALL_ON_START.

namespace wendle {

void use_updater_test_settings_from_environment();

}  // namespace wendle
