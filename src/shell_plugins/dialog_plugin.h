#pragma once
// Module "dialog": the file choosers a page may open ("open", "save"). The
// message box ("message") is no granted command and is not answered here.
#include <memory>

#include "platform/dialogs.h"
#include "shell_plugins/plugin_module.h"

namespace wendle::plugins {

class DialogPlugin final : public PluginModule {
 public:
  explicit DialogPlugin(std::shared_ptr<platform::Dialogs> dialogs);
  std::string_view name() const override { return "dialog"; }

 private:
  void show_file(PluginCall& call, const platform::IpcReply& reply, platform::FileDialogMode mode);

  std::shared_ptr<platform::Dialogs> dialogs_;
};

}  // namespace wendle::plugins
