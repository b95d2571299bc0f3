#include "platform/linux/dialogs_gtk.h"

#include <gtk/gtk.h>

#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/workers.h"

namespace platform::linux_gtk {
namespace {

enum Response { kAffirmative = 1, kNegative = 2, kCancel = 3 };

// Answers run off the main thread: an answer may wait for the main loop.
// A late one is dropped (core/workers.h).
template <class Answer, class Value>
void answer_off_main(Answer answer, Value value) {
  auto shared = std::make_shared<std::pair<Answer, Value>>(std::move(answer), std::move(value));
  auto run = [shared] {
    if (shared->first) shared->first(std::move(shared->second));
  };
  (void)core::run_detached("dialog-answer", std::move(run));
}

void deliver(DialogAnswer answer, std::optional<std::string> pressed) {
  answer_off_main(std::move(answer), std::move(pressed));
}

// Every dialog is answered once: a dialog that was never shown (the loop
// ended first) or destroyed without a button answers "closed".
struct Pending {
  MessageDialog dialog;
  DialogAnswer answer;
  Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() {
    if (answer) deliver(std::move(answer), std::nullopt);
  }
};

// The dialogs on screen; main thread only.
struct OpenDialogs {
  std::set<GtkWidget*> widgets;
  bool released = false;
};

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
      return GTK_MESSAGE_ERROR;
    case MessageKind::Info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

std::optional<std::string> pressed_button(const MessageDialog& d, gint response) {
  if (response == kAffirmative) return d.affirmative;
  if (response == kNegative) return d.negative;
  if (response == kCancel) return d.cancel;
  return std::nullopt;
}

void on_response(GtkDialog* widget, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  std::optional<std::string> pressed = pressed_button(pending->dialog, response);
  DialogAnswer answer = std::move(pending->answer);
  pending->answer = nullptr;
  // Destroying the dialog frees `pending` through the data's destroy notify.
  gtk_widget_destroy(GTK_WIDGET(widget));
  deliver(std::move(answer), std::move(pressed));
}

// The dialog's widget with its buttons; the affirmative one has the focus.
GtkWidget* build_dialog(const MessageDialog& d, const NativeWindowLookup& lookup) {
  GtkWindow* parent = nullptr;
  if (d.parent_window && lookup) parent = lookup(*d.parent_window);
  GtkWidget* widget = gtk_message_dialog_new(
      parent, parent ? GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT) : GtkDialogFlags(0),
      message_type(d.kind), GTK_BUTTONS_NONE, "%s", d.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", d.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), d.title.c_str());
  // The affirmative button sits rightmost, as GTK places the default.
  if (d.cancel) gtk_dialog_add_button(GTK_DIALOG(widget), d.cancel->c_str(), kCancel);
  if (d.negative) gtk_dialog_add_button(GTK_DIALOG(widget), d.negative->c_str(), kNegative);
  GtkWidget* affirmative = gtk_dialog_add_button(GTK_DIALOG(widget), d.affirmative.c_str(), kAffirmative);
  gtk_dialog_set_default_response(GTK_DIALOG(widget), kAffirmative);
  gtk_widget_grab_focus(affirmative);
  return widget;
}

// Lists the dialog among the open ones until GTK destroys it, so that the
// end of the loop can close what is still open.
void track_open(GtkWidget* widget, const std::shared_ptr<OpenDialogs>& open) {
  open->widgets.insert(widget);
  g_signal_connect_data(
      widget, "destroy",
      G_CALLBACK(+[](GtkWidget* w, gpointer data) { (*static_cast<std::shared_ptr<OpenDialogs>*>(data))->widgets.erase(w); }),
      new std::shared_ptr<OpenDialogs>(open),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<OpenDialogs>*>(data); }, GConnectFlags(0));
}

void show_on_main(std::unique_ptr<Pending> pending, const NativeWindowLookup& lookup,
                  const std::shared_ptr<OpenDialogs>& open) {
  if (open->released) return;
  GtkWidget* widget = build_dialog(pending->dialog, lookup);
  Pending* raw = pending.release();
  // A dialog destroyed without an answer (its parent went away) still
  // answers when its data goes.
  g_signal_connect_data(widget, "response", G_CALLBACK(on_response), raw,
                        [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
  track_open(widget, open);
  gtk_window_present(GTK_WINDOW(widget));
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(widget), kAffirmative));
}

// On the main thread: a modal dialog with its own loop, so the windows and
// the posted work go on while the caller waits. Listed among the open
// dialogs, so the end of the program closes it (answered "closed") like any
// other.
std::optional<std::string> run_on_main(const MessageDialog& d, const NativeWindowLookup& lookup,
                                       const std::shared_ptr<OpenDialogs>& open) {
  if (open->released) return std::nullopt;
  GtkWidget* widget = build_dialog(d, lookup);
  gtk_window_set_modal(GTK_WINDOW(widget), TRUE);
  track_open(widget, open);
  g_object_ref(widget);
  const gint response = gtk_dialog_run(GTK_DIALOG(widget));
  if (open->widgets.contains(widget)) gtk_widget_destroy(widget);
  g_object_unref(widget);
  return pressed_button(d, response);
}

// A file chooser answers once, like a message dialog: "cancelled" when it goes
// without a choice.
struct PendingFile {
  FileDialog dialog;
  FileDialogAnswer answer;
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (answer) deliver_file(std::move(answer), std::nullopt);
  }
  static void deliver_file(FileDialogAnswer answer, std::optional<std::vector<std::string>> chosen) {
    answer_off_main(std::move(answer), std::move(chosen));
  }
};

void on_file_response(GtkDialog* widget, gint response, gpointer data) {
  auto* pending = static_cast<PendingFile*>(data);
  std::optional<std::vector<std::string>> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(widget));
    for (GSList* n = names; n != nullptr; n = n->next) {
      paths.emplace_back(static_cast<const char*>(n->data));
      g_free(n->data);
    }
    g_slist_free(names);
    if (!paths.empty()) chosen = std::move(paths);
  }
  FileDialogAnswer answer = std::move(pending->answer);
  pending->answer = nullptr;
  gtk_widget_destroy(GTK_WIDGET(widget));
  PendingFile::deliver_file(std::move(answer), std::move(chosen));
}

GtkWidget* build_file_chooser(const FileDialog& d, const NativeWindowLookup& lookup) {
  GtkWindow* parent = nullptr;
  if (d.parent_window && lookup) parent = lookup(*d.parent_window);
  const bool save = d.mode == FileDialogMode::Save;
  const GtkFileChooserAction action = save          ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* widget = gtk_file_chooser_dialog_new(d.title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(widget);
  gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!save && d.multiple) gtk_file_chooser_set_select_multiple(chooser, TRUE);
  if (d.default_path && !d.default_path->empty()) {
    const std::string& path = *d.default_path;
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (save) {
      gchar* folder = g_path_get_dirname(path.c_str());
      gchar* name = g_path_get_basename(path.c_str());
      if (g_file_test(folder, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, folder);
      gtk_file_chooser_set_current_name(chooser, name);
      g_free(folder);
      g_free(name);
    } else {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    }
  }
  for (const FileFilter& f : d.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
  return widget;
}

void show_file_on_main(std::unique_ptr<PendingFile> pending, const NativeWindowLookup& lookup,
                       const std::shared_ptr<OpenDialogs>& open) {
  if (open->released) return;
  GtkWidget* widget = build_file_chooser(pending->dialog, lookup);
  PendingFile* raw = pending.release();
  g_signal_connect_data(widget, "response", G_CALLBACK(on_file_response), raw,
                        [](gpointer data, GClosure*) { delete static_cast<PendingFile*>(data); }, GConnectFlags(0));
  track_open(widget, open);
  gtk_window_present(GTK_WINDOW(widget));
}

class GtkDialogsImpl final : public GtkDialogs {
 public:
  GtkDialogsImpl(MainThread main, NativeWindowLookup lookup)
      : main_(std::move(main)), lookup_(std::move(lookup)), open_(std::make_shared<OpenDialogs>()) {}

  void show_message(MessageDialog dialog, DialogAnswer answer) override {
    if (dialog.affirmative.empty()) dialog.affirmative = "OK";
    auto pending = std::make_shared<std::unique_ptr<Pending>>(std::make_unique<Pending>());
    (*pending)->dialog = std::move(dialog);
    (*pending)->answer = std::move(answer);
    // Not posted, or dropped unrun: `pending` goes and answers "closed".
    (void)main_.post([pending, lookup = lookup_, open = open_] { show_on_main(std::move(*pending), lookup, open); });
  }

  void show_file(FileDialog dialog, FileDialogAnswer answer) override {
    auto pending = std::make_shared<std::unique_ptr<PendingFile>>(std::make_unique<PendingFile>());
    (*pending)->dialog = std::move(dialog);
    (*pending)->answer = std::move(answer);
    (void)main_.post(
        [pending, lookup = lookup_, open = open_] { show_file_on_main(std::move(*pending), lookup, open); });
  }

  // The dialogs still on screen go with the loop, each answering "closed";
  // later ones are not shown.
  void release_native() override {
    if (open_->released) return;
    open_->released = true;
    const auto widgets = open_->widgets;
    for (GtkWidget* widget : widgets) gtk_widget_destroy(widget);
  }

  std::optional<std::string> run_message(MessageDialog dialog) override {
    if (!main_.is_current || !main_.is_current()) return Dialogs::run_message(std::move(dialog));
    if (dialog.affirmative.empty()) dialog.affirmative = "OK";
    return run_on_main(dialog, lookup_, open_);
  }

 private:
  MainThread main_;
  NativeWindowLookup lookup_;
  std::shared_ptr<OpenDialogs> open_;  // main thread only
};

}  // namespace

std::unique_ptr<GtkDialogs> make_dialogs(MainThread main, NativeWindowLookup lookup) {
  return std::make_unique<GtkDialogsImpl>(std::move(main), std::move(lookup));
}

}  // namespace platform::linux_gtk
