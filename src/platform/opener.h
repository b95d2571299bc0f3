#pragma once
// Opens a URL or a path in the user's default program, detached from the shell.
#include <string_view>

#include "core/result.h"

namespace platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Returns once the opener program has been started; it is not waited for.
  virtual core::Status open(std::string_view target) = 0;
};

}  // namespace platform
