#pragma once
// Managed states that the program registers for what handlers would
// otherwise take from the running shell.
#include <functional>
#include <memory>

#include "core/clock.h"
#include "core/result.h"

namespace wendle {

// The program's clock; none: the real one.
struct ShellClock {
  std::shared_ptr<core::Clock> clock;
};

// Runs a step that waits on an outside program on the async run time's
// blocking pool and waits for it; fails when the step's worker failed.
struct BlockingPool {
  std::function<core::Status(std::function<void()>)> run;
};

}  // namespace wendle
