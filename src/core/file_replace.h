#pragma once
// Replaces a file's whole content at once: the text goes to a temporary file
// of its own beside the target, which is then renamed over it. A reader (or a
// crash) sees the old content or the new, never a truncated file, and two
// writers at the same time each leave one whole version.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace core {

// `mode` is the new file's permission bits. On failure the error is the
// system's text (strerror) and the target is left as it was.
Status replace_file(const std::filesystem::path& path, std::string_view text, mode_t mode, bool sync = false);

}  // namespace core
