#pragma once
// The last application the user had in front before this one: recorded at
// start and on every activation, read by the appshot capture.
#include <optional>
#include <string>

#include "platform/workspace.h"

namespace wendle {

struct FrontmostApplication {
  int pid = 0;
  std::optional<std::string> bundle_id;
  std::string name;  // "Unknown app" when the system gives none

  bool operator==(const FrontmostApplication&) const = default;
};

// Reads the frontmost application and keeps it, unless it is this program
// (its own pid, or the bundle identifier of KEELWORK_BUNDLE_ID, else
// "com.halvard.keelwork").
void record_frontmost_application(platform::Workspace& workspace);
std::optional<FrontmostApplication> last_frontmost_application();

}  // namespace wendle
