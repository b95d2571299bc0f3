// Entry point of the desktop shell.
#include <string>
#include <vector>

#include "core/boot_trace.h"
#include "core/memory_return.h"
#include "main/shell_entry.h"
#ifdef WENDLE_TEST_PROGRAM
#include "core/program_paths.h"
#include "main/updater_test_settings.h"
#endif

int main(int argc, char** argv) {
  core::boot_trace("main");
  // Window pictures of tens of megabytes pass through the shell.
  core::give_large_blocks_own_pages();
#ifdef WENDLE_TEST_PROGRAM
  // The program the tests build for themselves; never the one users run.
  wendle::use_updater_test_settings_from_environment();
  core::read_program_dir_from_environment();
#endif
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return wendle::run_desktop_shell(args);
}
