#pragma once
// Native window behaviour that only some platforms have: clicks that reach a
// window's content while it is not focused, mouse-moved events, and the
// placement of the window's standard buttons. Main thread only.
#include <cstddef>
#include <string_view>

#include "core/result.h"

namespace platform {

class WindowHooks {
 public:
  virtual ~WindowHooks() = default;
  // Makes the first click on an unfocused window reach its content; answers
  // the number of view classes that had to be changed for it.
  virtual core::Result<std::size_t> enable_accepts_first_mouse(std::string_view window_label) = 0;
  virtual core::Status enable_mouse_moved_events(std::string_view window_label) = 0;
  // Moves the close, minimise and zoom buttons to `left_inset` from the left
  // edge and grows the title bar by `extra_height`.
  virtual core::Status place_window_buttons(std::string_view window_label, double left_inset,
                                            double extra_height) = 0;
};

}  // namespace platform
