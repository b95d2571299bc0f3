#pragma once
// The last application the user had in front before this one: recorded at
// start and on every activation, read by the appshot capture.
#include <optional>
#include <string>

#include "core/json_record.h"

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

// The recorded name when the record is of this pid.
std::optional<std::string> last_front_app_name_for_pid(int pid);
// `appshots_last_front_app`: null before anything was recorded, else
// {pid, bundleId, appName, alive, attachable, reasonCode}.
core::JsonValue last_front_app_status();
// Forgets the record (tests).
void reset_last_frontmost_application_for_tests();

}  // namespace wendle
