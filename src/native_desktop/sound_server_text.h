#pragma once
// The Linux form's words for a microphone that cannot start because no
// sound server runs: outside programs say "Connection refused" or "No such
// process", which does not tell the user what to start.
#include <optional>
#include <string>
#include <string_view>

namespace wendle::native_desktop {

// When nothing listens on this user's sound server socket: the text that
// says so and how to start one, in the shell's language, with `original`
// (the program's own words) after it. None when a server listens (or the
// socket cannot be told), so that `original` stands alone.
// `again_en` / `again_zh` end the advice ("record again").
std::optional<std::string> sound_server_not_running(const std::string& original, std::string_view again_en,
                                                    std::string_view again_zh);

}  // namespace wendle::native_desktop
