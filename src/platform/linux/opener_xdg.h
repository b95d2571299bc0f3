#pragma once
// Opens URLs and paths with xdg-open, started detached: its own session,
// standard streams on /dev/null, and no child left for the shell to reap.
#include <memory>
#include <string>

#include "platform/opener.h"

namespace platform::linux_gtk {

// `program` is looked up in the program-path table on every open, then in
// PATH unless it is a path.
std::unique_ptr<Opener> make_opener(std::string program = "xdg-open");

}  // namespace platform::linux_gtk
