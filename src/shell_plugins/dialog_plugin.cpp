#include "shell_plugins/dialog_plugin.h"

#include "shell_plugins/service_args.h"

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

core::Result<platform::FileDialog> read_file_dialog(const PluginCall& call, platform::FileDialogMode mode) {
  platform::FileDialog d;
  d.mode = mode;
  if (!call.request.window_label.empty()) d.parent_window = call.request.window_label;
  auto title = optional_plugin_arg<std::string>(call, "title");
  if (!title) return std::unexpected(title.error());
  d.title = title->value_or(mode == platform::FileDialogMode::Save ? "Save" : "Open");
  auto path = optional_plugin_arg<std::string>(call, "defaultPath");
  if (!path) return std::unexpected(path.error());
  // The chooser would take the path as ending at the NUL.
  if (*path && (*path)->find('\0') != std::string::npos) {
    return core::fail("invalid args `defaultPath` for command `{}`: a path must not contain a NUL byte", call.command);
  }
  d.default_path = *path;
  auto filters = optional_plugin_arg<std::vector<FilterArg>>(call, "filters");
  if (!filters) return std::unexpected(filters.error());
  for (auto& f : filters->value_or(std::vector<FilterArg>{})) {
    // A leading dot is the common way to write an extension; the chooser wants it bare.
    for (auto& ext : f.extensions) {
      if (ext.starts_with('.')) ext.erase(0, 1);
    }
    d.filters.push_back(platform::FileFilter{std::move(f.name), std::move(f.extensions)});
  }
  if (mode == platform::FileDialogMode::Open) {
    auto multiple = optional_plugin_arg<bool>(call, "multiple");
    if (!multiple) return std::unexpected(multiple.error());
    auto directory = optional_plugin_arg<bool>(call, "directory");
    if (!directory) return std::unexpected(directory.error());
    d.multiple = multiple->value_or(false);
    d.directory = directory->value_or(false);
  }
  return d;
}

}  // namespace

DialogPlugin::DialogPlugin(std::shared_ptr<platform::Dialogs> dialogs) : dialogs_(std::move(dialogs)) {
  commands_["open"] = [this](PluginCall& call, const platform::IpcReply& reply) {
    show_file(call, reply, platform::FileDialogMode::Open);
  };
  commands_["save"] = [this](PluginCall& call, const platform::IpcReply& reply) {
    show_file(call, reply, platform::FileDialogMode::Save);
  };
}

void DialogPlugin::show_file(PluginCall& call, const platform::IpcReply& reply, platform::FileDialogMode mode) {
  auto dialog = read_file_dialog(call, mode);
  if (!dialog) {
    reply.reject(std::move(dialog.error()));
    return;
  }
  if (!dialogs_) {
    reply.reject("file dialogs are not available");
    return;
  }
  const bool many = dialog->multiple;
  dialogs_->show_file(std::move(*dialog), [reply, many](std::optional<std::vector<std::string>> chosen) {
    if (!chosen || chosen->empty()) {
      reply.resolve(nullptr);
    } else if (many) {
      reply.resolve(core::JsonValue(*chosen));
    } else {
      reply.resolve(core::JsonValue(chosen->front()));
    }
  });
}

}  // namespace wendle::plugins
