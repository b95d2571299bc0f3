/*
 * Runs the update commands over the hooks and decides which failures reach the caller. A check
 * returns the updater's release at once and otherwise asks the cloud service, logging failures on
 * the way. An install makes its own updater and checks again, then downloads, installs, warms up
 * and asks for the restart, so it needs no earlier check. Concurrent installs are kept apart by
 * one atomic flag, which stays set after a successful install.
 */
#include "updater/update_flow.h"

#include <atomic>
#include <exception>
#include <iostream>

#include <fmt/format.h>

namespace wendle::updater {

namespace {

void write_line(const UpdateFlowHooks& hooks, const std::string& line) {
  if (hooks.log) {
    hooks.log(line);
  } else {
    std::cerr << line << '\n';
  }
}

UpdateCheckResult plain_result(std::string_view current, bool failed) {
  UpdateCheckResult r;
  r.current_version = std::string(current);
  r.check_failed = failed;
  return r;
}

// Without a flag in the hooks, all calls share the static one, even across different hook objects.
// A flag from the hooks is returned by reference, so its shared pointer must stay alive as long as
// the caller uses it.
std::atomic<bool>& install_flag(const UpdateFlowHooks& hooks) {
  static std::atomic<bool> process_wide{false};
  return hooks.install_running ? *hooks.install_running : process_wide;
}

}  // namespace

UpdateCheckResult check_for_update(std::string_view current_version, const UpdateFlowHooks& hooks) {
  std::string updater_error;
  bool updater_failed = false;
  auto updater = hooks.make_updater();
  if (!updater) {
    updater_failed = true;
    updater_error = fmt::format("Failed to create updater: {}", updater.error());
  } else {
    auto found = updater->check();
    if (!found) {
      updater_failed = true;
      updater_error = fmt::format("Update check failed: {}", found.error());
    } else if (*found) {
      // The release's URL and signature are not passed on to the page; `install_update` obtains
      // them through its own check.
      UpdateCheckResult r = plain_result(current_version, false);
      r.has_update = true;
      r.latest_version = (*found)->version;
      r.release_notes = (*found)->notes;
      r.date = (*found)->date;
      return r;
    }
  }
  if (updater_failed) write_line(hooks, fmt::format("Native update check failed, trying cloud update: {}", updater_error));
  // `check_failed` reflects the updater alone. If the updater worked and found nothing, a cloud
  // failure is logged but the page is told there is no update; only when both fail does it see a
  // failed check.
  const UpdateCheckResult fallback = plain_result(current_version, updater_failed);
  try {
    auto cloud = hooks.cloud_check(current_version);
    // A cloud answer is final, even after an updater failure, and then carries the cloud result's
    // own `check_failed`.
    if (cloud) return *cloud;
    write_line(hooks, fmt::format("Cloud update check failed: {}", cloud.error()));
  } catch (const std::exception& e) {
    write_line(hooks, fmt::format("Cloud update check task failed: {}", e.what()));
  } catch (...) {
    write_line(hooks, "Cloud update check task failed: task panicked");
  }
  return fallback;
}

core::Status install_update(const UpdateFlowHooks& hooks) {
  // A second install would download and swap the same bundle concurrently.
  std::atomic<bool>& running = install_flag(hooks);
  // `exchange` sets the flag and reports its old value in one step, so of two simultaneous callers
  // only one reads false. The loser returns before the guard exists and therefore cannot clear the
  // winner's flag.
  if (running.exchange(true, std::memory_order_acq_rel)) return core::fail(core::ErrorKind::busy, std::string(kInstallInProgress));
  // Clears the flag on each early return, so a failed install can be tried again. Inside this
  // function the name hides the namespace's own `Release`.
  struct Release {
    std::atomic<bool>& flag;
    bool keep = false;
    ~Release() {
      if (!keep) flag.store(false, std::memory_order_release);
    }
  } guard{running};

  auto updater = hooks.make_updater();
  if (!updater) return core::fail("Failed to create updater: {}", updater.error());
  auto found = updater->check();
  if (!found) return core::fail("Update check failed: {}", found.error());
  if (!*found) return core::fail("No update available");
  // The first star opens the result, the second the optional. The reference points into `found`,
  // which must outlive the download and the install.
  const auto& release = **found;

  bool started = false;
  auto bytes = updater->download(
      release,
      [&](std::size_t, std::optional<std::uint64_t> total) {
        // The callback runs for every chunk, but the log gets one line, written at the first:
        // "Some(2048)" for a known size of 2048 bytes, "None" for an unknown one.
        if (started) return;
        started = true;
        write_line(hooks, fmt::format("[updater] download started, total size: {}",
                                      total ? fmt::format("Some({})", *total) : std::string("None")));
      },
      [&] { write_line(hooks, "[updater] download finished, installing..."); });
  // A download error is carried over as an install error, so both kinds pass through the same
  // logging and the same rejection text below.
  std::expected<void, UpdateError> installed =
      bytes ? updater->install(release, *bytes) : std::unexpected(bytes.error());
  if (!installed) {
    const UpdateError& e = installed.error();
    write_line(hooks, fmt::format("[updater] install failed: {}", e.diagnostic()));
    for (std::size_t i = 0; i < e.causes.size(); ++i)
      write_line(hooks, fmt::format("[updater] cause [{}]: {}", i + 1, e.causes[i]));
    return core::fail("Failed to install update: {}", e.message);
  }
  if (hooks.warm_up) hooks.warm_up();
  // The new bundle is in place from here on, whatever the restart does: a
  // shell that is quitting already (a SIGTERM during the install) cannot
  // restart, and runs the new bundle at its next start. Nothing is
  // installed a second time meanwhile.
  guard.keep = true;
  if (hooks.request_restart) {
    // A refused restart is logged and the call still succeeds, because an error here would tell
    // the page that an installed update had failed.
    if (auto asked = hooks.request_restart(); !asked) {
      write_line(hooks, fmt::format("[updater] update {} installed; it takes effect at the next start (the restart "
                                    "could not be requested: {})",
                                    release.version, asked.error()));
    }
  }
  return core::ok();
}

}  // namespace wendle::updater
