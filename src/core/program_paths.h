#pragma once
// The one table of outside programs the shell runs, by name. Entries default
// to the program's usual name or path; tests point entries at stand-in
// scripts, either with set_program_path or, once
// read_program_dir_from_environment turned it on, by naming a folder in
// WENDLE_PROGRAM_DIR, whose files then stand in for the programs they name.
#include <string>
#include <string_view>
#include <vector>

namespace core {

// The path or name to run for `name`. An unknown name answers itself.
std::string program_path(std::string_view name);

// Tests only: the tests' own program and in-process tests turn on the
// stand-in folder of WENDLE_PROGRAM_DIR. The program users run never does, so
// no variable of its environment chooses what it runs.
void read_program_dir_from_environment(bool on = true);

// Overrides one entry for the whole process (tests).
void set_program_path(std::string_view name, std::string_view path);
void reset_program_path(std::string_view name);

// Overrides one entry for the guard's lifetime.
class ScopedProgramPath {
 public:
  ScopedProgramPath(std::string_view name, std::string_view path);
  ScopedProgramPath(const ScopedProgramPath&) = delete;
  ScopedProgramPath& operator=(const ScopedProgramPath&) = delete;
  ~ScopedProgramPath();

 private:
  std::string name_;
};

}  // namespace core
