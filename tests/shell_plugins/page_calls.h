/*
 * Builds a command registry and a router around it, then sends requests through the shell's own
 * dispatch. A test first fills states(), which the router shares, and then uses send for a reply
 * by callback or call to wait for the answer.
 */
#pragma once
// Plug-in calls made as the shell's IPC entry makes them once the grants let
// them through.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "main/router.h"
#include "main/shell_entry_ipc.h"

namespace wendle::test {

class PageCalls {
 public:
  explicit PageCalls(std::vector<CommandList> lists = {}) {
    auto registry = std::make_shared<CommandRegistry>();
    for (auto& list : lists) {
      // A constructor cannot return the error, so a refused list throws and the test stops before
      // any call.
      if (auto added = registry->add(std::move(list)); !added) throw std::logic_error(added.error().text());
    }
    router_ = RouterContext{states_, registry};
  }

  StateRegistry& states() { return *states_; }

  // Hands the call over and returns at once; `reply` gets the answer.
  void send(platform::IpcRequest request, platform::IpcReply reply, AppHandle app = nullptr,
            std::vector<const CommandGrant*> grants = {}) {
    // Has to run before the next line, which moves the request away.
    complete_granted_request(request, std::move(app), grants);
    invoke_shell_command(std::move(request), std::move(reply), router_);
  }

  // "plugin:" + `command` from the page in `window`; waits for the answer.
  platform::IpcAnswer call(const std::string& command, platform::IpcPayload args = core::JsonValue::object(),
                           const std::string& window = "main", AppHandle app = nullptr,
                           std::vector<const CommandGrant*> grants = {}) {
    platform::IpcRequest request;
    request.command = "plugin:" + command;
    request.payload = std::move(args);
    request.window_label = window;
    struct Box {
      std::mutex mutex;
      std::condition_variable changed;
      std::optional<platform::IpcAnswer> answer;
    };
    // Shared with the reply, so an answer that arrives after the timeout still finds its box
    // alive.
    auto box = std::make_shared<Box>();
    send(std::move(request), platform::IpcReply([box](platform::IpcAnswer answer) {
           std::lock_guard lock(box->mutex);
           box->answer = std::move(answer);
           box->changed.notify_all();
         }),
         std::move(app), std::move(grants));
    // Locked only after sending: a module that replies at once does so on this thread and needs
    // the mutex itself. The predicate also catches an answer that came before the wait began.
    std::unique_lock lock(box->mutex);
    if (!box->changed.wait_for(lock, std::chrono::seconds(30), [&] { return box->answer.has_value(); })) {
      return core::fail(std::string("no answer"));
    }
    return *box->answer;
  }

 private:
  std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
  RouterContext router_;
};

}  // namespace wendle::test
