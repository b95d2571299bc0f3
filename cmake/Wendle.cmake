# wendle_add_test(<target> LABEL <folder> SOURCES <files...> [LIBS <libs...>]
#                 [TIMEOUT <s>] [RUNNER <script> <args...>] [PROGRAM])
# One GoogleTest executable; every test case becomes its own CTest test,
# labelled with the folder so `ctest -L <folder>` runs one subsystem.
# RUNNER: a bash script each case (and the listing) runs under, such as a
# virtual display. PROGRAM: the cases start the staged program and its server.
# WENDLE_BUNDLE_DIR names the staged program's bundle with the tests' stand-in
# server; WENDLE_RUN_BUNDLE_DIR the bundle scripts/run.sh starts.
function(wendle_add_test target)
  cmake_parse_arguments(T "PROGRAM" "LABEL;TIMEOUT" "SOURCES;LIBS;RUNNER" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} wendle_test_support wendle_test_workers_shutdown GTest::gtest GTest::gtest_main GTest::gmock
    Threads::Threads)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE
    WENDLE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    WENDLE_BINARY_DIR="${CMAKE_BINARY_DIR}"
    WENDLE_BUNDLE_DIR="${WENDLE_STANDIN_BUNDLE_DIR}"
    WENDLE_RUN_BUNDLE_DIR="${WENDLE_BUNDLE_DIR}"
    WENDLE_TEST_BUNDLE_DIR="${WENDLE_TEST_BUNDLE_DIR}")
  if(T_RUNNER)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "/bin/bash;${T_RUNNER}")
  endif()
  if(T_PROGRAM)
    add_dependencies(${target} keelwork-wendle wendle_stage_webserver wendle_stage_standin_bundle)
    if(TARGET wendle_stage_test_bundle)
      add_dependencies(${target} wendle_stage_test_bundle)
    endif()
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()
