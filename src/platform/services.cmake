# Menus, tray, dialogs, single instance, global shortcuts, notifications,
# opener and the macOS-only services: the interfaces with their simulated
# forms join wendle_platform, their Linux forms join wendle_platform_linux.
target_sources(wendle_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/accelerator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialogs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/menus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim/sim_menus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim/sim_dialogs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim/sim_global_shortcuts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim/sim_notifications.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim/sim_single_instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim/sim_desktop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim/sim_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim/sim_desktop_context.cpp
)

pkg_check_modules(WENDLE_SERVICES_LINUX REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 libnotify x11 xcb gio-2.0 gio-unix-2.0 xscrnsaver
  gdk-pixbuf-2.0 xcb-composite xcb-shape xcb-res xi x11-xcb atspi-2 xrandr)
# Headers only: the tray's and the capture sound's libraries are opened when
# first used.
pkg_check_modules(WENDLE_SERVICES_LINUX_LAZY REQUIRED ayatana-appindicator3-0.1 libcanberra)
target_sources(wendle_platform_linux_objects PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/linux/main_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/keysyms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/opener_xdg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/session_manager_gio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/global_shortcuts_x11.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/dialogs_gtk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/menus_gtk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/tray_glyph.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/notifications_libnotify.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/desktop_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/permission_checks_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/app_icons_gtk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/services_select.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/desktop_context_x11.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/x11_window_props.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/x11_idle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/screen_watch_x11.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/power_supply_sysfs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/x11_image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/appshot_desktop_x11.cpp
)
target_link_libraries(wendle_platform_linux_objects PRIVATE PkgConfig::WENDLE_SERVICES_LINUX)
target_link_libraries(wendle_platform_linux PRIVATE PkgConfig::WENDLE_SERVICES_LINUX)
target_include_directories(wendle_platform_linux_objects PRIVATE ${WENDLE_SERVICES_LINUX_LAZY_INCLUDE_DIRS})
target_compile_options(wendle_platform_linux_objects PRIVATE ${WENDLE_SERVICES_LINUX_LAZY_CFLAGS_OTHER})

# The accessibility walk of a captured window, as a child of the shell with
# a hard limit; staged beside vision-ocr in the bundle's resources.
pkg_check_modules(WENDLE_ATSPI REQUIRED IMPORTED_TARGET atspi-2 gobject-2.0)
add_executable(ax-window-text ${CMAKE_CURRENT_LIST_DIR}/linux/ax_window_text_main.cpp)
target_link_libraries(ax-window-text PRIVATE PkgConfig::WENDLE_ATSPI)
set_target_properties(ax-window-text PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${WENDLE_RESOURCES_DIR}/scripts)
add_dependencies(wendle_platform_linux_objects ax-window-text)
