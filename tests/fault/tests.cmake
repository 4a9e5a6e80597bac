# The allocation-failure test replaces the allocator and exports it, so that the
# plug-in and the engine it dlopens allocate through it too. The replacement runs
# before a sanitizer's runtime is up, so it is built without instrumentation.
if(TARGET fault_test_allocation_failure)
  target_sources(fault_test_allocation_failure PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/failing_allocator.cpp)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/failing_allocator.cpp PROPERTIES
    COMPILE_OPTIONS "-fno-sanitize=all")
  set_target_properties(fault_test_allocation_failure PROPERTIES ENABLE_EXPORTS ON)
endif()
