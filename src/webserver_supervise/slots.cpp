/*
 * Puts a child or an adopted daemon into its slot in the shared state. A child is either stored
 * under the slot's lock or, once servers are refused, killed and reaped; one it displaces is
 * stopped after the lock is released.
 */
#include "webserver_supervise/slots.h"

#include <signal.h>

#include <cstdio>

#include "core/runner.h"

namespace wendle {

void stop_and_reap(core::Child& child, core::Clock& clock, std::chrono::milliseconds grace) {
  child.close_stdin();
  (void)core::wait_or_kill(child, grace, clock, std::chrono::milliseconds(100));
  // The wait above may already have collected the status, and a child can be reaped just once.
  if (!child.reaped()) (void)child.wait();
}

std::optional<std::uint32_t> store_web_server_child(AppState& state, core::Child child, core::Clock& clock,
                                                    RefusedStore refused) {
  // Read before the child is moved into the slot below.
  const auto pid = static_cast<std::uint32_t>(child.pid());
  std::optional<OwnedWebServer> replaced;
  {
    std::unique_lock lock(state.web_server.mutex());
    if (state.refusing_servers()) {
      // Released first so that the blocking wait below holds up no other user of the slot.
      lock.unlock();
      if (!child.reaped()) (void)child.send_signal(SIGKILL);
      child.close_stdin();
      if (!child.reaped()) (void)child.wait();
      if (refused == RefusedStore::report) {
        std::fprintf(stderr,
                     "webserver-supervise: shutting-down raced the respawn; reaped child pid %u instead of storing "
                     "it\n",
                     pid);
      }
      return std::nullopt;
    }
    auto& slot = state.web_server.unlocked_value();
    // The old child is moved out here because stopping it can take the whole grace period, too
    // long to hold the lock.
    replaced = std::move(slot);
    slot = OwnedWebServer{core::epoch_ms_text(clock), std::move(child), "wendle-shell", pid, true};
  }
  // The previous child's watcher sees another pid and ends quietly; it is
  // stopped and reaped here so it never lingers as a zombie.
  if (replaced) stop_and_reap(replaced->child, clock, kReplacedChildGrace);
  return pid;
}

void store_attached_daemon(AppState& state, AttachedDaemon daemon) {
  state.attached_daemon.with([&](auto& slot) { slot = std::move(daemon); });
}

}  // namespace wendle
