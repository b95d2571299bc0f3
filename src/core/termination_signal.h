#pragma once
// Whether a termination signal (SIGINT, SIGTERM, SIGHUP) told this process
// to end: once one did, nothing takes the end back. Noted by the signal
// handler itself, so that whoever sees what the same signal did to the
// process's group (a terminal's Ctrl+C or hang-up reaches the children too)
// already knows why.
namespace core {

// Async-signal-safe.
void note_termination_signal() noexcept;
bool termination_signal_received() noexcept;

}  // namespace core
