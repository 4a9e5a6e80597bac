# A short soak of the host (bench/soak.sh) as a smoke test: the host under wrk (health
# probes and data requests, few connections, to keep the load light beside the other
# tests) and a WAMP client for a few seconds, every answer and event checked. Too short
# for the memory and descriptor bounds, which the full soak, run by hand, applies.
find_program(OVK_WRK wrk)
if(NOT TARGET ovkhost)
  return()
endif()
if(NOT OVK_WRK)
  message(STATUS "wrk not found: the soak smoke test is left out (scripts/install-deps.sh)")
  return()
endif()
add_test(NAME soak_smoke COMMAND bash ${CMAKE_SOURCE_DIR}/bench/soak.sh 15)
set_tests_properties(soak_smoke PROPERTIES
  ENVIRONMENT "OVKHOST=$<TARGET_FILE:ovkhost>;OVK_PLUGIN=$<TARGET_FILE:ovkplug>;OVK_ENGINES_DIR=${OVK_ENGINES_DIR};OVK_SOAK_CONNECTIONS=4;OVK_SOAK_THREADS=1;OVK_SOAK_WARMUP=5;OVK_SOAK_MAX_GROWTH=off"
  LABELS soak
  RUN_SERIAL TRUE
  TIMEOUT 180)
