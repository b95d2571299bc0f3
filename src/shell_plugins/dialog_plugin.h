#pragma once
// Module "dialog": the file choosers a page may open ("open", "save"). The
// message box ("message") is no granted command and is not answered here.
#include "platform/commands/command_decl.h"

namespace wendle::plugins {

// "plugin:dialog|...": uses the platform's Services (its dialogs).
CommandList dialog_plugin_commands();

}  // namespace wendle::plugins
