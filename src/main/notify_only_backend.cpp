#include "main/notify_only_backend.h"

#include <cstdlib>
#include <string>

namespace wendle {

NotifyOnlyPoster make_notify_only_poster() {
  const char* platform = std::getenv("WENDLE_PLATFORM");
  if (platform != nullptr && std::string_view(platform) == "sim") {
    const char* failure = std::getenv(std::string(kSimNotificationFailureEnv).c_str());
    std::string scripted = failure ? failure : "";
    return [scripted](const NotifyOnlyRequest&) -> core::Status {
      if (scripted.empty()) return core::ok();
      return core::fail(scripted);
    };
  }
  // TO WIRE: the system notification service of the platform layer.
  return [](const NotifyOnlyRequest&) -> core::Status {
    return core::fail("no system notification service in this build");
  };
}

}  // namespace wendle
