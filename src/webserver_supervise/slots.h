#pragma once
// Storing a proven child or an adopted daemon in the shell's slots.
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/clock.h"
#include "core/process.h"
#include "shell_records/app_state.h"

namespace wendle {

inline constexpr std::chrono::seconds kReplacedChildGrace{3};

// What a store refused because the exit began leaves on standard error: a
// respawn says that it lost the race; the start-up's first launch, whose
// caller ends with the exit's own outcome, says nothing (a user starting
// without a display would otherwise see an internal line beside the error).
enum class RefusedStore { report, quiet };

// Stores the child; answers its pid, or nothing when the shutdown had begun
// (the child is then killed and reaped). A child still in the slot is asked
// to stop (end of input), killed after a grace period, and reaped.
std::optional<std::uint32_t> store_web_server_child(AppState& state, core::Child child,
                                                    core::Clock& clock = core::real_clock(),
                                                    RefusedStore refused = RefusedStore::report);
void store_attached_daemon(AppState& state, AttachedDaemon daemon);

// Closes standard input, waits up to `grace` for the child to end, then
// SIGKILL; always reaps it.
void stop_and_reap(core::Child& child, core::Clock& clock, std::chrono::milliseconds grace);

}  // namespace wendle
