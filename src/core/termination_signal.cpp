/*
 * Keeps one process-wide flag that is set and never cleared; being lock-free, it can be stored
 * from a signal handler.
 */
#include "core/termination_signal.h"

#include <atomic>

namespace core {

namespace {

std::atomic<bool> g_received{false};
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

void note_termination_signal() noexcept { g_received.store(true, std::memory_order_release); }

bool termination_signal_received() noexcept { return g_received.load(std::memory_order_acquire); }

}  // namespace core
