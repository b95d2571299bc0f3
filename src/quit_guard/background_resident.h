#pragma once
// Quitting with only scheduled tasks armed keeps the shell and its web
// server running with minimised windows; the first time for a data folder a
// notification tells the user how to quit completely, and a marker file
// records that it was shown.
#include <memory>
#include <string_view>

#include "core/result.h"
#include "quit_guard/guard_answer.h"
#include "quit_guard/quit_shell.h"

namespace wendle {

inline constexpr std::string_view kBackgroundHintMarker = "background-hint-shown";

// Posts one notification and waits for the outcome. Outside an application
// bundle: "UNUserNotificationCenter is reserved for macOS app bundles".
core::Status post_notification_blocking(const QuitShell& shell, const std::string& title, const std::string& body);

// On the caller's thread; clears `quit_in_progress` and, for a terminate
// request, cancels the system's quit.
void enter_background_resident(const QuitShellPtr& shell, const std::shared_ptr<QuitCoordinator>& coordinator,
                               bool from_terminate_hook, QuitLanguage language);

}  // namespace wendle
