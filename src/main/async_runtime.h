#pragma once
// The shell's async run time: asynchronous commands run as one task per call
// on a small worker pool (core/worker_pool.h).
#include "core/worker_pool.h"

namespace wendle {

// The process-wide run time of the shell, created on first use; its threads
// end with the owner's shutdown, like every other worker.
core::AsyncRuntime& shell_async_runtime();

}  // namespace wendle
