# The permission report, the capabilities answer and the settings links.
find_package(nlohmann_json REQUIRED)
add_library(wendle_native_desktop_permissions STATIC
  ${CMAKE_CURRENT_LIST_DIR}/permission_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/permission_report_settings.cpp
)
target_link_libraries(wendle_native_desktop_permissions PUBLIC wendle_core wendle_platform
  nlohmann_json::nlohmann_json)
