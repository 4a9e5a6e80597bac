# The simulated engine as the soak runs it: engines/soak/tpx64.dll forgets its call
# records once a second (bench/soak_record_trim.cpp). Included from bench/ and from the
# soak's smoke test, which runs also in builds without the benchmarks.
if(TARGET tpxsim_soak OR NOT TARGET tpxsim_core)
  return()
endif()
ovk_add_sim_variant(NAME soak SOURCES ${CMAKE_CURRENT_LIST_DIR}/soak_record_trim.cpp)
