# Voice capture control (echotap), its upstream reader and the microphone
# recorder.
add_library(wendle_native_voice STATIC
  ${CMAKE_CURRENT_LIST_DIR}/voice_frames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/voice_upstream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_child.cpp
  ${CMAKE_CURRENT_LIST_DIR}/voice_data_dir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/voice_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recorder_audio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sound_server_text.cpp
)
target_link_libraries(wendle_native_voice PUBLIC wendle_core wendle_platform wendle_shell_log)
