#pragma once
// The two scripts that carry IPC between a page and the native side.
#include <string>
#include <string_view>

namespace platform::linux_gtk {

// The isolated world that holds the bridge; page code cannot run in it.
inline constexpr const char* kBridgeWorld = "wendle-bridge";
// The script message handler, registered with reply in that world.
inline constexpr const char* kMessageHandler = "wendleIpc";

// Page world, every frame: `window.__WENDLE_IPC__` with `invoke(command,
// payload, headers)`, `listen(event, callback)` and the native side's entry
// for events. A sub-frame's calls are refused there: the bridge exists only
// in the top frame.
std::string page_transport_script();

// Bridge world, top frame only: forwards the page's requests to the message
// handler with the frame's own address and origin, and hands the answers back.
std::string bridge_script();

// The script that delivers one event to a page.
std::string event_delivery_script(std::string_view event, std::string_view payload_json);

}  // namespace platform::linux_gtk
