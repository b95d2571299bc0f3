#pragma once
// One worker that runs tasks one at a time in the order given; the shell's
// worker owner stops it at shutdown.
#include "core/workers.h"

namespace wendle::native_desktop {

using SerialQueue = core::SerialQueue;

}  // namespace wendle::native_desktop
