#pragma once
// Our own dunst on the session bus, whose notifications stay until they are
// clicked or closed, so that a loaded machine cannot let them expire first.
#include <filesystem>
#include <fstream>

#include "core/process.h"

namespace testing_support {

inline core::Result<core::Child> spawn_lasting_dunst(const std::filesystem::path& dir) {
  const auto rc = dir / "dunstrc";
  std::ofstream(rc) << "[global]\n    idle_threshold = 0\n"
                    << "[urgency_low]\n    timeout = 0\n[urgency_normal]\n    timeout = 0\n"
                    << "[urgency_critical]\n    timeout = 0\n";
  return core::spawn({.program = "dunst", .args = {"-config", rc.string()}});
}

}  // namespace testing_support
