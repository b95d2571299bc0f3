#pragma once
// The overlays' state is the main thread's: a command from another thread
// hands its step over and answers what the step answered.
#include <utility>

#include "core/json_record.h"
#include "core/result.h"
#include "platform/application.h"

namespace wendle {

// Runs `step` on the main thread, inline when already there.
template <class F>
core::Result<core::JsonValue> overlay_step_on_main(platform::Application& app, F&& step) {
  if (app.on_main_thread()) return step();
  return app.run_on_main(std::forward<F>(step));
}

}  // namespace wendle
