# A copy of the simulated engine that emits timed card events at a fixed rate, for the
# WAMP latency measurement: engines/bench_rate/tpx64.dll.
if(NOT TARGET tpxsim_core)
  return()
endif()
ovk_add_sim_variant(NAME bench_rate SOURCES ${CMAKE_CURRENT_LIST_DIR}/rate_driver.cpp)
