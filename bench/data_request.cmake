# Data requests through the built library against the simulated engine. The library is
# loaded at run time, as a host loads it, so this program links none of its code.
add_executable(bench_data_request bench_data_request.cpp plugin_harness.cpp)
target_compile_options(bench_data_request PRIVATE ${OVK_WARNINGS})
target_include_directories(bench_data_request PRIVATE ${CMAKE_SOURCE_DIR}
  ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(bench_data_request PRIVATE ovk_abi benchmark::benchmark ovk_b64 Threads::Threads
  ${CMAKE_DL_LIBS})
target_compile_definitions(bench_data_request PRIVATE
  OVK_PLUGIN_PATH="$<TARGET_FILE:ovkplug>" OVK_ENGINES_DIR="${OVK_ENGINES_DIR}")
add_dependencies(bench_data_request ovkplug ovk_engines)
