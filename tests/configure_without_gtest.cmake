# Configures the project in a scratch folder as if GoogleTest were not installed: the
# configure must succeed, say that the tests are not built, and define no test of them.
file(REMOVE_RECURSE "${SCRATCH}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${SCRATCH}" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the configure failed without GoogleTest:\n${out}${err}")
endif()
if(NOT "${out}${err}" MATCHES "GoogleTest was not found, so the tests are not built")
  message(FATAL_ERROR "the configure did not say why there are no tests:\n${out}${err}")
endif()
file(READ "${SCRATCH}/tests/CTestTestfile.cmake" tests)
if(tests MATCHES "_include.cmake")
  message(FATAL_ERROR "tests that need GoogleTest were defined without it")
endif()
file(REMOVE_RECURSE "${SCRATCH}")
