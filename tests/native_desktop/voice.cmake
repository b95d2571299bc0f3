# Voice capture control, its upstream reader and the microphone recorder.
wendle_add_test(voice_frames_test LABEL native_desktop
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_frames_test.cpp
  LIBS wendle_native_voice)

wendle_add_test(voice_capture_test LABEL native_desktop TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_capture_test.cpp
  LIBS wendle_native_voice wendle_platform)
add_dependencies(voice_capture_test echotap)
target_compile_definitions(voice_capture_test PRIVATE
  ECHOTAP_RESOURCES_DIR="${WENDLE_RESOURCES_DIR}"
  VOICE_STANDIN_ECHOTAP="${CMAKE_CURRENT_LIST_DIR}/voice_standin_echotap.sh")


wendle_add_test(voice_recorder_test LABEL native_desktop TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_recorder_test.cpp
  LIBS wendle_native_voice)

wendle_add_test(voice_commands_test LABEL native_desktop
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_commands_test.cpp
  LIBS wendle_shell_setup wendle_core)
target_include_directories(voice_commands_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/main/router)
target_compile_definitions(voice_commands_test PRIVATE
  VOICE_STANDIN_ECHOTAP="${CMAKE_CURRENT_LIST_DIR}/voice_standin_echotap.sh")

# The real program on a virtual display, quitting with captures running.
if(WENDLE_GUI_TESTS)
  wendle_add_test(capture_program_test LABEL native_desktop-gui TIMEOUT 300 PROGRAM
    RUNNER ${WENDLE_DISPLAY_RUN} --private-net
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_program_test.cpp
    LIBS wendle_core wendle_shell_log wendle_webserver)
  add_dependencies(capture_program_test echotap)
endif()
