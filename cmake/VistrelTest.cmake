# vistrel_test(name SOURCES ... LIBS ... [LABELS ...]): one GoogleTest binary
# registered with CTest. Tests find the tree and the build through
# VISTREL_SOURCE_DIR and VISTREL_BINARY_DIR.
function(vistrel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VISTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VISTREL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
endfunction()
