# Frontmost context, screenshots, activity store and privacy filter.
find_package(nlohmann_json REQUIRED)
pkg_check_modules(WENDLE_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)

add_library(wendle_desktop_activity STATIC
  ${CMAKE_CURRENT_LIST_DIR}/activity_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/activity_store_event.cpp
  ${CMAKE_CURRENT_LIST_DIR}/activity_store_paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frontmost_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frontmost_macos.cpp
  ${CMAKE_CURRENT_LIST_DIR}/privacy_filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/screenshot_capture.cpp
)
target_include_directories(wendle_desktop_activity PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(wendle_desktop_activity PUBLIC wendle_core wendle_platform nlohmann_json::nlohmann_json
  PRIVATE PkgConfig::WENDLE_SQLITE3)
