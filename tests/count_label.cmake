# cmake -DCTEST=<ctest> -DBUILD_DIR=<dir> -DLABEL=<label> -DEXPECTED=<n> -P count_label.cmake
# Fails unless exactly n tests of the build carry the label.
execute_process(COMMAND ${CTEST} --test-dir ${BUILD_DIR} -N -L "^${LABEL}$"
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ctest -N -L ${LABEL} failed (${rc}):\n${listing}")
endif()
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]+" tests "${listing}")
list(LENGTH tests found)
if(NOT found EQUAL EXPECTED)
  message(FATAL_ERROR "${found} tests carry the label ${LABEL}, ${EXPECTED} should:\n${listing}")
endif()
message(STATUS "${found} tests carry the label ${LABEL}")
