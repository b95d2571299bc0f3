# The desktop-activity collector: its control and status, its loop, and the
# recent-events and analysis-text commands.
add_library(wendle_desktop_collector STATIC
  ${CMAKE_CURRENT_LIST_DIR}/collector_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/collector_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/collector_control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/collector_recent_events.cpp
)
target_include_directories(wendle_desktop_collector PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(wendle_desktop_collector PUBLIC wendle_desktop_activity wendle_core wendle_platform
  Threads::Threads)
