# Frontmost context, screenshots, activity store, privacy filter and their
# router commands: in-process and stand-in program tests.
pkg_check_modules(WENDLE_TEST_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(WENDLE_TEST_X11_DESKTOP REQUIRED IMPORTED_TARGET xcb gdk-pixbuf-2.0)

wendle_add_test(desktop_activity_test LABEL native_desktop
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/frontmost_macos_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/privacy_filter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/activity_store_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/screenshot_capture_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/desktop_context_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/power_supply_test.cpp
  LIBS wendle_shell_setup wendle_desktop_activity wendle_platform_linux wendle_core
    PkgConfig::WENDLE_TEST_SQLITE3)

# The X11 form on a virtual display: each case in its own process, named here
# so that every run goes through the display wrapper.
add_executable(desktop_x11_test ${CMAKE_CURRENT_LIST_DIR}/desktop_x11_test.cpp)
target_link_libraries(desktop_x11_test PRIVATE wendle_test_workers_shutdown wendle_desktop_activity wendle_platform_linux
  PkgConfig::WENDLE_TEST_X11_DESKTOP GTest::gtest GTest::gtest_main Threads::Threads)
target_include_directories(desktop_x11_test PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
target_compile_definitions(desktop_x11_test PRIVATE WENDLE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
foreach(x11_case IN ITEMS
    FocusedWindowWithoutWindowManager
    ActiveWindowSetByWindowManager
    BrowserWindowGivesPageTitle
    ActiveWindowLeftByAGoneWindowManagerIsNotTrusted
    WindowWithNeitherPidNorClassIsNoApplication
    WorkspaceFollowsTheInputFocusWithoutWindowManager
    ScreenshotOfTheDisplay)
  add_test(NAME DesktopX11.${x11_case}
    COMMAND ${WENDLE_GUI_CASE_RUN} $<TARGET_FILE:desktop_x11_test>
      --gtest_filter=DesktopX11.${x11_case})
  set_tests_properties(DesktopX11.${x11_case} PROPERTIES LABELS native_desktop TIMEOUT 90)
endforeach()
