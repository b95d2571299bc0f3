// Entry point of the desktop shell.
#include <string>
#include <vector>

#include "main/shell_entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return wendle::run_desktop_shell(args);
}
