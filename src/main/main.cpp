// Entry point of the desktop shell.
#include <string>
#include <vector>

#include "main/shell_entry.h"
#ifdef WENDLE_UPDATER_TEST_SETTINGS
#include "main/updater_test_settings.h"
#endif

int main(int argc, char** argv) {
#ifdef WENDLE_UPDATER_TEST_SETTINGS
  // The program the tests build for themselves; never the one users run.
  wendle::use_updater_test_settings_from_environment();
#endif
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return wendle::run_desktop_shell(args);
}
