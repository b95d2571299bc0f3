# The native desktop's page commands: the desktop context, the collector and
# the voice capture with the recorder.
add_library(wendle_native_desktop_commands STATIC
  ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/collector_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/voice_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_commands.cpp
)
target_link_libraries(wendle_native_desktop_commands PUBLIC wendle_shell_log wendle_context wendle_desktop_activity
  wendle_desktop_collector wendle_native_voice wendle_native_desktop_permissions wendle_native_app_icon
  wendle_native_notification)
