# vistrel_fuzz(name SOURCE file LIBS ...): a fuzz target defining
# LLVMFuzzerTestOneInput. It always gets a replay binary, registered with
# CTest, that runs every file of tests/fuzz/corpus/<name>; with
# -DVISTREL_FUZZ=ON under clang it also gets a libFuzzer binary <name>_fuzzer
# (scripts/fuzz.sh builds and runs those).
option(VISTREL_FUZZ "Build libFuzzer binaries (clang only)" OFF)

function(vistrel_fuzz name)
  cmake_parse_arguments(F "" "SOURCE" "LIBS" ${ARGN})
  set(corpus ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})

  add_executable(${name}_replay ${F_SOURCE} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
  target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
  add_test(NAME fuzz_${name}_corpus COMMAND ${name}_replay ${corpus})
  set_tests_properties(fuzz_${name}_corpus PROPERTIES LABELS fuzz)

  if(VISTREL_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      message(FATAL_ERROR "VISTREL_FUZZ needs clang++ (CMAKE_CXX_COMPILER=clang++)")
    endif()
    add_executable(${name}_fuzzer ${F_SOURCE})
    target_compile_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name}_fuzzer PRIVATE ${F_LIBS})
  endif()
endfunction()
