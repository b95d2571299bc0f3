/*
 * Keeps the program running in the background when a quit should leave it alive. It minimises the
 * windows, shows a one-time hint about this, then ends the quit in progress and answers the system
 * if it had asked. Failures along the way are logged as events and do not stop the later steps, so
 * the quit state is reset in each case.
 */
#include "quit_guard/background_resident.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/file_replace.h"
#include "core/private_files.h"
#include "shell_records/shell_event_log.h"
#include "native_notification/notification_post.h"
#include "quit_guard/quit_texts.h"
#include "quit_guard/terminate_reply.h"
#include "webserver_supervise/resolve.h"

namespace wendle {

core::Status post_notification_blocking(const QuitShell& shell, const std::string& title, const std::string& body) {
  // The same post as the page's, on this thread: bundle rule, authorization,
  // then the request, each answer awaited within its limit.
  auto exe = shell.web->shell_paths().executable;
  if (!exe) return core::fail(std::string(kReservedForBundles));
  return wendle::post_notification_blocking(shell.notifications, exe->string(), title, body, std::nullopt);
}

void enter_background_resident(const QuitShellPtr& shell, const std::shared_ptr<QuitCoordinator>& coordinator,
                               bool from_terminate_hook, QuitLanguage language) {
  const ShellIdentity& id = shell->web->identity;
  core::Clock& clock = shell->time();
  auto event = [&](std::string_view level, std::string_view name, const std::string& message) {
    write_shell_event(id, level, name, message, clock);
  };

  if (shell->app) {
    for (const auto& label : shell->app->window_labels()) {
      auto window = shell->app->window(label);
      // A window can close between the listing and this lookup.
      if (!window) continue;
      if (auto minimised = window->minimise(); !minimised) {
        event("warn", "background-window-minimize-failed",
              fmt::format("background-resident: window minimize failed: {}", minimised.error()));
      }
    }
  }
  event("info", "background-resident", "background-resident: scheduled-only quit; shell stays alive");

  auto not_recorded = [&](const std::string& error) {
    event("warn", "background-hint-not-recorded", fmt::format("background-resident: hint not recorded: {}", error));
  };
  // A lambda called on the spot, so its early returns skip only the rest of the hint and not the
  // reset of the quit below.
  [&] {
    auto data_dir = resolve_data_dir();
    if (!data_dir) {
      event("warn", "background-hint-skipped", "background-resident: hint skipped; data directory unavailable");
      return;
    }
    const fs::path marker = *data_dir / kBackgroundHintMarker;
    struct stat st {};
    if (::stat(marker.c_str(), &st) == 0) {
      event("info", "background-hint-shown", "background-resident: hint already shown");
      return;
    }
    // Only a missing marker means the hint is still due. Another error, such as denied access,
    // leaves that unknown, so no hint is posted.
    if (errno != ENOENT) {
      not_recorded(std::error_code(errno, std::generic_category()).message());
      return;
    }
    if (auto made = core::ensure_private_folders(*data_dir); !made) {
      not_recorded(made.error().text());
      return;
    }
    const std::string title = id.product_name.empty() ? "Tolvane" : id.product_name;
    // Posted before the marker is written: if posting fails, no marker exists and the next
    // background quit tries again. If only the writing fails, the hint may appear a second time.
    if (auto posted = post_notification_blocking(*shell, title, std::string(background_hint_text(language))); !posted) {
      not_recorded(posted.error().text());
      return;
    }
    // Made new, never through a link or into whatever holds the name.
    if (auto written = core::write_new_file(marker, "shown\n"); !written) {
      not_recorded(written.error().text());
      return;
    }
    event("info", "background-hint-posted", "background-resident: first-time hint posted");
  }();

  // Cleared before the reply, so a new quit can begin as soon as the system has its answer.
  coordinator->quit_in_progress.store(false, std::memory_order_release);
  // Only a quit that came through the terminate hook has a system request waiting.
  if (from_terminate_hook) reply_to_terminate_request(shell, false);
}

}  // namespace wendle
