/*
 * Lets a page open the system's file chooser for opening or saving. The arguments are read into
 * records, turned into one platform dialog description by file_dialog, and shown by show_file. The
 * reply goes into the chooser's callback, so the page gets its answer when the dialog reports a
 * choice or a cancellation.
 */
#include "shell_plugins/dialog_plugin.h"

#include "platform/dialogs.h"
#include "platform/services.h"

namespace wendle::plugins {

namespace {

struct FilterArg {
  std::string name;
  std::vector<std::string> extensions;
  static auto json_record() {
    return core::record<FilterArg>("DialogFilter", core::field("name", &FilterArg::name),
                                   core::field("extensions", &FilterArg::extensions));
  }
};

// A starting place: the chooser would take the path as ending at a NUL.
struct DialogPath {
  std::string text;
  static core::Status read_json(const core::JsonValue& json, DialogPath& out) {
    // The text is read first, and a value that is no string fails with that reader's own error.
    // The NUL check then sees the decoded text, so an escaped NUL in the JSON is caught too.
    if (auto read = core::read_json_into(json, out.text); !read) return read;
    if (out.text.find('\0') != std::string::npos) return core::fail("a path must not contain a NUL byte");
    return core::ok();
  }
};

struct SaveArgs {
  std::optional<std::string> title;
  std::optional<DialogPath> defaultPath;
  std::optional<std::vector<FilterArg>> filters;
  static auto json_record() {
    using R = SaveArgs;
    return core::record<R>("SaveArgs", core::field("title", &R::title), core::field("defaultPath", &R::defaultPath),
                           core::field("filters", &R::filters));
  }
};

// Has the three fields of SaveArgs and two switches for opening; open_file counts an absent switch
// as false.
struct OpenArgs {
  std::optional<std::string> title;
  std::optional<DialogPath> defaultPath;
  std::optional<std::vector<FilterArg>> filters;
  std::optional<bool> multiple;
  std::optional<bool> directory;
  static auto json_record() {
    using R = OpenArgs;
    return core::record<R>("OpenArgs", core::field("title", &R::title), core::field("defaultPath", &R::defaultPath),
                           core::field("filters", &R::filters), core::field("multiple", &R::multiple),
                           core::field("directory", &R::directory));
  }
};

platform::FileDialog file_dialog(const CommandCall& call, platform::FileDialogMode mode, const SaveArgs& args) {
  platform::FileDialog d;
  d.mode = mode;
  // The parent window is set only when the call carries a window label; otherwise the dialog has
  // no parent.
  if (!call.window_label().empty()) d.parent_window = call.window_label();
  // Only an absent title gets the default. An empty title sent by the page is kept.
  d.title = args.title.value_or(mode == platform::FileDialogMode::Save ? "Save" : "Open");
  if (args.defaultPath) d.default_path = args.defaultPath->text;
  // Each filter is a copy, so its strings can be changed and moved out while the arguments stay
  // const.
  for (auto f : args.filters.value_or(std::vector<FilterArg>{})) {
    // A leading dot is the common way to write an extension; the chooser wants it bare.
    for (auto& ext : f.extensions) {
      // Just one dot is removed: ".png" becomes "png", ".tar.gz" becomes "tar.gz", and "png" stays
      // as it is.
      if (ext.starts_with('.')) ext.erase(0, 1);
    }
    d.filters.push_back(platform::FileFilter{std::move(f.name), std::move(f.extensions)});
  }
  return d;
}

void show_file(CommandCall& call, platform::FileDialog dialog, IpcReply reply) {
  auto dialogs = call.state<platform::Services>()->dialogs;
  if (!dialogs) return (void)reply.reject("file dialogs are not available");
  // Read now, because the dialog is moved away before the callback needs the value.
  const bool many = dialog.multiple;
  // The shared holder keeps the reply alive until the callback has run, and copies of the callback
  // all refer to the same reply.
  auto held = std::make_shared<IpcReply>(std::move(reply));
  dialogs->show_file(std::move(dialog), [held, many](std::optional<std::vector<std::string>> chosen) {
    // No choice and an empty choice both reach the page as null. With multiple set, even a single
    // file comes as a list, ["a.txt"]; otherwise the page gets the plain string "a.txt".
    if (!chosen || chosen->empty()) {
      held->resolve(nullptr);
    } else if (many) {
      held->resolve(core::JsonValue(*chosen));
    } else {
      held->resolve(core::JsonValue(chosen->front()));
    }
  });
}

void open_file(CommandCall& call, const OpenArgs& args, IpcReply reply) {
  // The shared fields are repacked as SaveArgs so that both commands use one builder. The mode
  // still gives this dialog its own default title.
  auto dialog = file_dialog(call, platform::FileDialogMode::Open, SaveArgs{args.title, args.defaultPath, args.filters});
  dialog.multiple = args.multiple.value_or(false);
  dialog.directory = args.directory.value_or(false);
  show_file(call, std::move(dialog), std::move(reply));
}

void save_file(CommandCall& call, const SaveArgs& args, IpcReply reply) {
  show_file(call, file_dialog(call, platform::FileDialogMode::Save, args), std::move(reply));
}

}  // namespace

CommandList dialog_plugin_commands() {
  CommandList list;
  // The handler takes the reply as a parameter instead of returning a value, so the answer can
  // come after the handler has returned.
  list.push_back(plugin_command<OpenArgs>("dialog", "open", kRunInline, open_file, kServicePluginArguments)
                     .uses<platform::Services>());
  list.push_back(plugin_command<SaveArgs>("dialog", "save", kRunInline, save_file, kServicePluginArguments)
                     .uses<platform::Services>());
  return list;
}

}  // namespace wendle::plugins
