# The simulated engine as the soak runs it: engines/soak/tpx64.dll forgets its call
# records once a second (bench/soak_record_trim.cpp). Included from bench/ and from the
# soak's smoke test, which runs also in builds without the benchmarks.
if(TARGET tpxsim_soak OR NOT TARGET tpxsim_core)
  return()
endif()
add_library(tpxsim_soak MODULE ${CMAKE_SOURCE_DIR}/sim/tpxsim.cpp
  ${CMAKE_CURRENT_LIST_DIR}/soak_record_trim.cpp)
target_include_directories(tpxsim_soak PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(tpxsim_soak PRIVATE ${OVK_WARNINGS} -fvisibility=hidden
  -fvisibility-inlines-hidden)
target_link_libraries(tpxsim_soak PRIVATE tpxsim_core)
target_link_options(tpxsim_soak PRIVATE
  -Wl,--version-script=${CMAKE_SOURCE_DIR}/sim/tpxsim.map -Wl,--no-undefined)
set_target_properties(tpxsim_soak PROPERTIES
  PREFIX "" SUFFIX "" OUTPUT_NAME tpx64.dll
  LIBRARY_OUTPUT_DIRECTORY ${OVK_ENGINES_DIR}/soak
  LINK_DEPENDS ${CMAKE_SOURCE_DIR}/sim/tpxsim.map)
