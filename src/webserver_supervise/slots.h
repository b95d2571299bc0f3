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

// Stores the child; answers its pid, or nothing when the shutdown had begun
// (the child is then killed and reaped). A child still in the slot is asked
// to stop (end of input), killed after a grace period, and reaped.
std::optional<std::uint32_t> store_web_server_child(AppState& state, core::Child child,
                                                    core::Clock& clock = core::real_clock());
void store_attached_daemon(AppState& state, AttachedDaemon daemon);

// Closes standard input, waits up to `grace` for the child to end, then
// SIGKILL; always reaps it.
void stop_and_reap(core::Child& child, core::Clock& clock, std::chrono::milliseconds grace);

}  // namespace wendle
