#pragma once
// The message a page's bridge script posts for one call, read into a request.
#include <string_view>

#include "core/result.h"
#include "platform/ipc.h"

namespace platform::linux_gtk {

inline constexpr std::string_view kMalformedIpcMessageError = "malformed IPC message";

// `message` is the JSON text {"cmd", "payload" or "raw" (base64 bytes), "url",
// "origin", "headers"}. The payload keeps its members' order and repeats, so
// the command's reader still sees a repeated field. Fails with
// `kMalformedIpcMessageError`, or unread with `kPageMessageTooLargeError`
// when it is over `kMaxPageMessageBytes`.
core::Result<IpcRequest> read_page_message(std::string_view window_label, std::string_view message);

}  // namespace platform::linux_gtk
