# The desktop-activity collector: its loop on a fake clock, its control and
# status, the recent events and analysis text, and the commands through the
# router.
wendle_add_test(desktop_collector_test LABEL native_desktop TIMEOUT 240
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/collector_loop_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/collector_control_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/collector_recent_events_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/collector_commands_test.cpp
  LIBS wendle_shell_setup wendle_desktop_collector wendle_desktop_activity wendle_platform_linux wendle_core
    PkgConfig::WENDLE_TEST_SQLITE3)

# The collector with the X11 desktop context on a virtual display, started
# through the router on the real clock. Its last call's queue may end after
# the test, so the worker owner is shut down once the tests have run, as in
# every test program.
add_executable(collector_x11_test ${CMAKE_CURRENT_LIST_DIR}/collector_x11_test.cpp)
target_link_libraries(collector_x11_test PRIVATE wendle_test_workers_shutdown wendle_shell_setup wendle_desktop_collector wendle_platform_linux
  PkgConfig::WENDLE_TEST_X11_DESKTOP GTest::gtest GTest::gtest_main Threads::Threads)
target_include_directories(collector_x11_test PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
target_compile_definitions(collector_x11_test PRIVATE WENDLE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_test(NAME CollectorX11.RenamedFocusedWindowReachesStoreAndRecentEvents
  COMMAND ${WENDLE_GUI_CASE_RUN} $<TARGET_FILE:collector_x11_test>
    --gtest_filter=CollectorX11.RenamedFocusedWindowReachesStoreAndRecentEvents)
set_tests_properties(CollectorX11.RenamedFocusedWindowReachesStoreAndRecentEvents PROPERTIES
  LABELS native_desktop TIMEOUT 180)
