#pragma once
// The managed states of the shell's plug-in modules, registered before the
// first page call can arrive.

namespace wendle {

struct DesktopShell;

// Facts and folders of the application, the pages' listeners, shortcuts,
// notification channels and update handles, and the table of held objects.
void manage_plugin_states(DesktopShell& shell);

}  // namespace wendle
