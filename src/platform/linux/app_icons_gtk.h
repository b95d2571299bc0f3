#pragma once
// Application icons from desktop entries and the icon theme, and settings
// panes opened with the desktop's own settings program.
#include <memory>

#include "platform/app_icons.h"

namespace platform::linux_gtk {

std::unique_ptr<AppIcons> make_app_icons();

// GNOME's gnome-control-center or KDE's systemsettings, whichever is
// installed and has a panel for the pane.
std::unique_ptr<SettingsPanes> make_settings_panes();

}  // namespace platform::linux_gtk
