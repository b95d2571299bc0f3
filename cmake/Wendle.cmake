# wendle_add_test(<target> LABEL <folder> SOURCES <files...> [LIBS <libs...>])
# One GoogleTest executable; every test case becomes its own CTest test,
# labelled with the folder so `ctest -L <folder>` runs one subsystem.
function(wendle_add_test target)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE
    WENDLE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    WENDLE_BINARY_DIR="${CMAKE_BINARY_DIR}"
    WENDLE_BUNDLE_DIR="${WENDLE_BUNDLE_DIR}")
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()
