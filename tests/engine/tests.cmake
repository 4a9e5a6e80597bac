# Engines of the tests' own, beside the simulated engine's variants.
add_library(throwing_version_engine MODULE ${CMAKE_CURRENT_LIST_DIR}/throwing_version_engine.cpp)
target_link_libraries(throwing_version_engine PRIVATE ovk_abi)
set_target_properties(throwing_version_engine PROPERTIES
  PREFIX "" SUFFIX "" OUTPUT_NAME tpx64.dll
  LIBRARY_OUTPUT_DIRECTORY ${OVK_ENGINES_DIR}/throwing_version)
if(TARGET engine_test_engine_loader)
  add_dependencies(engine_test_engine_loader throwing_version_engine)
endif()
