# The desktop-activity collector: its loop on a fake clock, its control and
# status, the recent events and analysis text, and the commands through the
# router.
wendle_add_test(desktop_collector_test LABEL native_desktop TIMEOUT 240
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/collector_loop_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/collector_control_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/collector_recent_events_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/collector_commands_test.cpp
  LIBS wendle_router wendle_desktop_collector wendle_desktop_activity wendle_platform_linux wendle_core
    PkgConfig::WENDLE_TEST_SQLITE3)
