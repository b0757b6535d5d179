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
    PROPERTIES TIMEOUT ${T_TIMEOUT}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # Labels are set once the cases are discovered: a list given through PROPERTIES above keeps
  # only its first element in PRE_TEST mode, and "tsan" would be lost.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
  file(WRITE ${labels_file}
    "if(DEFINED ${T_NAME}_TESTS)\n"
    "  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()
