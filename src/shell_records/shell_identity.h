#pragma once
// The build-time values of the application context that the shell's records
// and folders are named after. Filled from the Context by whoever owns it.
#include <string>

namespace wendle {

struct ShellIdentity {
  std::string bundle_id;     // configured identifier, e.g. "com.halvard.keelwork"
  std::string app_version;   // configured version text
  std::string product_name;  // e.g. "Tolvane"
};

}  // namespace wendle
