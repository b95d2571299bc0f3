#pragma once
// Linux keeps at most 15 characters of a thread's name: the name is cut
// there, while messages keep the system's full name.
#include <string_view>

namespace core {

void set_current_thread_name(std::string_view name);

}  // namespace core
