#pragma once
// Message dialogs whose answer arrives later, on a worker thread.
#include <functional>
#include <optional>
#include <string>

namespace platform {

enum class MessageKind { Info, Warning, Error };

struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  // Up to three buttons, in this order on screen; the affirmative one answers
  // the Return key, closing the dialog answers none.
  std::string affirmative = "OK";
  std::optional<std::string> negative;
  std::optional<std::string> cancel;
  // Label of the window the dialog belongs to; none, or an unknown label,
  // gives a free-standing dialog.
  std::optional<std::string> parent_window;
};

// The text of the pressed button, or none when the dialog was closed. Never
// called on the main thread.
using DialogAnswer = std::function<void(std::optional<std::string> pressed)>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Returns at once; callable from any thread.
  virtual void show_message(MessageDialog dialog, DialogAnswer answer) = 0;
  // Shows a modal dialog and returns its answer once it is dismissed. This
  // form blocks the caller until the answer arrives, so it suits any thread
  // but the main one; a backend with a main loop runs the dialog's own loop
  // when called there.
  virtual std::optional<std::string> run_message(MessageDialog dialog);
};

}  // namespace platform
