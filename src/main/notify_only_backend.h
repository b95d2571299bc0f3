#pragma once
// The notification backend behind the "--notify-only" mode.
#include "main/notify_only.h"

namespace wendle {

// Test runs pick the simulated backend with WENDLE_PLATFORM=sim; its answer is
// scripted by this variable: unset or empty posts, any other text is the
// failure the post answers.
inline constexpr std::string_view kSimNotificationFailureEnv = "WENDLE_SIM_NOTIFICATION_FAILURE";

// The poster of the backend chosen for this process.
NotifyOnlyPoster make_notify_only_poster();

}  // namespace wendle
