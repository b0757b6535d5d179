# orvane_add_test(NAME name SOURCES a.cpp ... LIBS lib ... LABELS unit|integration|e2e|ui [tsan] [TIMEOUT s])
# One GoogleTest executable; its cases are discovered at test time so a test binary that needs
# root or a display never runs during the build. Label "tsan" marks suites that the
# ThreadSanitizer pass of ./test.sh runs.
function(orvane_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(ORVANE_TSAN_SUBSET AND NOT "tsan" IN_LIST T_LABELS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE orvane_flags GTest::gmock GTest::gtest_main ${T_LIBS})
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    TEST_LIST ${T_NAME}_TESTS
    PROPERTIES TIMEOUT ${T_TIMEOUT}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # gtest_discover_tests flattens a list-valued property, so labels are set by a script that
  # ctest runs after discovery, on the names the discovery collected.
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
  file(WRITE ${label_script}
    "if(${T_NAME}_TESTS)\n  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()

# orvane_add_fuzz(NAME name SOURCE harness.cpp CORPUS seed-dir LIBS lib ...)
# A libFuzzer program fuzz_<name> with ORVANE_FUZZ=ON under clang; in every build the same
# harness also runs over its seeds (and their truncations and byte changes) as the test
# FuzzSeeds.<name>, so the harness never rots.
function(orvane_add_fuzz)
  cmake_parse_arguments(F "" "NAME;SOURCE;CORPUS" "LIBS" ${ARGN})
  if(ORVANE_FUZZ)
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      add_executable(fuzz_${F_NAME} ${F_SOURCE})
      target_compile_options(fuzz_${F_NAME} PRIVATE -fsanitize=fuzzer)
      target_link_options(fuzz_${F_NAME} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(fuzz_${F_NAME} PRIVATE orvane_flags ${F_LIBS})
    else()
      message(STATUS "fuzz_${F_NAME}: libFuzzer needs clang; building the seed runner only")
    endif()
  endif()
  if(NOT ORVANE_TSAN_SUBSET)
    add_executable(fuzz_${F_NAME}_seeds ${F_SOURCE} ${PROJECT_SOURCE_DIR}/tests/support/fuzz_seed_driver.cpp)
    target_link_libraries(fuzz_${F_NAME}_seeds PRIVATE orvane_flags ${F_LIBS})
    add_test(NAME FuzzSeeds.${F_NAME} COMMAND fuzz_${F_NAME}_seeds ${F_CORPUS})
    set_tests_properties(FuzzSeeds.${F_NAME} PROPERTIES LABELS unit TIMEOUT 120)
  endif()
endfunction()
