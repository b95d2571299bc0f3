#pragma once
// Message dialogs whose answer arrives later, on a worker thread.
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

enum class FileDialogMode { Open, Save };

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "png"
};

// A file chooser: pick existing files or folders, or name a file to save.
struct FileDialog {
  FileDialogMode mode = FileDialogMode::Open;
  std::string title;
  // A folder to start in, or (saving) a file path whose folder and name are
  // proposed.
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
  bool multiple = false;   // open: more than one
  bool directory = false;  // open: folders instead of files
  std::optional<std::string> parent_window;
};

// The chosen paths (one unless several were asked for), or none when the
// dialog was cancelled or closed. Never called on the main thread.
using FileDialogAnswer = std::function<void(std::optional<std::vector<std::string>> chosen)>;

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
  // Returns at once; callable from any thread. A backend without file
  // choosers answers none at once, on the caller's thread.
  virtual void show_file(FileDialog dialog, FileDialogAnswer answer);
};

}  // namespace platform
