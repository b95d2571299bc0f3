#pragma once
// Opens URLs and paths with xdg-open, started detached: its own session,
// standard streams on /dev/null, and no child left for the shell to reap.
#include <memory>
#include <string>

#include "platform/opener.h"

namespace platform::linux_backend {

// `program` is a name looked up in PATH, or a path.
std::unique_ptr<Opener> make_opener(std::string program = "xdg-open");

}  // namespace platform::linux_backend
