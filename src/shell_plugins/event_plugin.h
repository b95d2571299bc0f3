#pragma once
// "event": pages listen for, and send, named events. A page's listener is
// kept here by window, so that events one page sends reach the pages that
// asked for them; the callbacks themselves live in the page, behind
// `window.__WENDLE_IPC__.listen`. What pages send also reaches the shell's
// own page-event listeners (`platform::Application::listen`).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/commands/command_decl.h"

namespace wendle::plugins {

// Letters, digits, `-`, `/`, `:` and `_`, not empty.
bool is_event_name(std::string_view name);

// A managed state: which window listens for which event.
class EventListeners {
 public:
  // The window `label` listens for `event`; answers the listener's id.
  std::uint64_t add(std::string label, std::string event);
  // Only the window that listened can take its listener away.
  void remove(std::uint64_t id, std::string_view event, std::string_view label);
  // The windows with a listener for `event`, each once, in label order.
  std::vector<std::string> listening_windows(std::string_view event) const;
  // The page in window `label` ended: its listeners go with it.
  void page_ended(std::string_view label);

 private:
  struct Listener {
    std::string window_label;
    std::string event;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Listener> listeners_;
};

// "plugin:event|...": uses EventListeners and the call's application.
CommandList event_plugin_commands();

}  // namespace wendle::plugins
