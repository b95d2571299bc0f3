#pragma once
// The terminate requests of a Linux desktop. Before the session ends (logout,
// restart, power-off) the session manager asks each application registered
// with it whether it may end (org.gnome.SessionManager, which GtkApplication
// speaks when it registers for the session), and waits for one answer from
// each; an application may hold the end meanwhile with an inhibitor.
#include <functional>
#include <memory>
#include <string>

#include "platform/linux/main_thread.h"
#include "platform/terminate_hook.h"

namespace platform::linux_gtk {

struct SessionEndOptions {
  // Registered with the session manager, which names the application by it.
  std::string app_id;
  // Named in the reason the desktop shows while the end is held.
  std::string app_name;
  // Ends the application as an approved terminate request does: the loop
  // ends without an exit request, and the exit runs. Main thread.
  std::function<void()> terminate;
};

enum class SessionRegistration { pending, registered, absent };

class SessionManagerHook final : public TerminateHook, public NativeHolder {
 public:
  explicit SessionManagerHook(SessionEndOptions options);
  ~SessionManagerHook() override;

  // The first install registers with the session manager where one runs on
  // the session bus; where none does, nothing else happens. Main thread.
  core::Result<TerminateHookInstall> install(TerminateDecider decider) override;
  // Answers the query that was deferred; a reply without one sends nothing.
  // Main thread.
  core::Status reply(bool terminate) override;
  // Leaves the session manager (main thread, at the loop's end).
  void release_native() override;

  SessionRegistration registration() const;
  // The object path the session manager gave this client; empty before.
  std::string client_path() const;

 private:
  struct Session;
  std::shared_ptr<Session> session_;
};

}  // namespace platform::linux_gtk
