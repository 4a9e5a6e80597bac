# A copy of the simulated engine that emits timed card events at a fixed rate, for the
# WAMP latency measurement: engines/bench_rate/tpx64.dll.
if(NOT TARGET tpxsim_core)
  return()
endif()
add_library(tpxsim_bench_rate MODULE ${CMAKE_SOURCE_DIR}/sim/tpxsim.cpp rate_driver.cpp)
target_compile_options(tpxsim_bench_rate PRIVATE ${OVK_WARNINGS} -fvisibility=hidden
  -fvisibility-inlines-hidden)
target_link_libraries(tpxsim_bench_rate PRIVATE tpxsim_core)
target_link_options(tpxsim_bench_rate PRIVATE
  -Wl,--version-script=${CMAKE_SOURCE_DIR}/sim/tpxsim.map -Wl,--no-undefined)
set_target_properties(tpxsim_bench_rate PROPERTIES
  PREFIX "" SUFFIX "" OUTPUT_NAME tpx64.dll
  LIBRARY_OUTPUT_DIRECTORY ${OVK_ENGINES_DIR}/bench_rate
  LINK_DEPENDS ${CMAKE_SOURCE_DIR}/sim/tpxsim.map)
