#pragma once
#include <memory>
#include <string>

#include "platform/window.h"

namespace platform::linux_gtk {

class LinuxApplication;

std::shared_ptr<Window> make_window_handle(std::string label, std::weak_ptr<LinuxApplication> app);

}  // namespace platform::linux_gtk
