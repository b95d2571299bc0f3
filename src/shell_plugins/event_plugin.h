#pragma once
// "event": pages listen for, and send, named events. A page's listener is
// kept here by window, so that events one page sends reach the pages that
// asked for them; the callbacks themselves live in the page, behind
// `window.__WENDLE_IPC__.listen`. What pages send also reaches the shell's
// own page-event listeners (`platform::Application::listen`).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/application.h"
#include "shell_plugins/plugin_module.h"

namespace wendle::plugins {

// Letters, digits, `-`, `/`, `:` and `_`, not empty.
bool is_event_name(std::string_view name);

class EventPlugin final : public PluginModule {
 public:
  explicit EventPlugin(std::weak_ptr<platform::Application> app);

  std::string_view name() const override { return "event"; }
  // The page's listeners go with it.
  void page_ended(std::string_view label) override;

  // The windows with a listener for `event`, each once, in label order.
  std::vector<std::string> listening_windows(std::string_view event) const;

 private:
  struct Listener {
    std::string window_label;
    std::string event;
  };
  void listen(PluginCall& call, const platform::IpcReply& reply);
  void unlisten(PluginCall& call, const platform::IpcReply& reply);
  void emit(PluginCall& call, const platform::IpcReply& reply);
  void emit_to(PluginCall& call, const platform::IpcReply& reply);

  std::weak_ptr<platform::Application> app_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Listener> listeners_;
};

}  // namespace wendle::plugins
