#pragma once
// The pointer and the monitors as one thread of the caller's own reads them,
// without the main thread: a follow loop that asked the main thread every
// frame would wait with it on the display server, and hold up its redraws
// and page calls meanwhile.
#include <functional>
#include <memory>
#include <vector>

#include "core/result.h"
#include "platform/geometry.h"

namespace platform {

class ScreenWatch {
 public:
  virtual ~ScreenWatch() = default;
  // In logical points, as `Application::pointer_position`.
  virtual core::Result<Point> pointer_position() = 0;
  // As `Application::monitors`: kept from the desktop's change notices, read
  // again only after one came.
  virtual core::Result<std::vector<Monitor>> monitors() = 0;
};

// Opens a watch for the calling thread, which alone uses it.
using ScreenWatchOpener = std::function<core::Result<std::unique_ptr<ScreenWatch>>()>;

}  // namespace platform
