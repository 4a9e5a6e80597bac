# End-to-end tests of ovkctl against the real host (tests/host/hostlib.py starts it with
# an admin socket in its temporary directory): one ctest per tests/ctl/e2e_*.py.
if(NOT TARGET ovkctl)
  return()
endif()

# An engine library that closes what it inherited and then hangs while it loads, for the
# deadline of doctor's probe: engines/hangs_after_closing/tpx64.dll.
add_library(ctl_hanging_engine MODULE ${CMAKE_CURRENT_LIST_DIR}/hanging_engine.cpp)
target_compile_options(ctl_hanging_engine PRIVATE ${OVK_WARNINGS})
set_target_properties(ctl_hanging_engine PROPERTIES
  PREFIX ""
  SUFFIX ""
  OUTPUT_NAME tpx64.dll
  LIBRARY_OUTPUT_DIRECTORY ${OVK_ENGINES_DIR}/hangs_after_closing)

file(GLOB OVK_CTL_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/e2e_*.py)
foreach(script IN LISTS OVK_CTL_TESTS)
  get_filename_component(name ${script} NAME_WE)
  string(REGEX REPLACE "^e2e_" "ctl_" name ${name})
  add_test(NAME ${name} COMMAND ${OVK_HOST_TEST_PYTHON} ${script})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "${OVK_HOST_TEST_ENV};OVKCTL=$<TARGET_FILE:ovkctl>;PYTHONPATH=${CMAKE_SOURCE_DIR}/tests/host"
    TIMEOUT 180
    SKIP_RETURN_CODE 77)
endforeach()

# The GoogleTest files of this folder test ovkctl's modules.
# (The match is tested first on its own: ${CMAKE_MATCH_1} in the same if() would be
# expanded before the match is made.)
foreach(src IN LISTS OVK_TEST_SOURCES)
  if(src MATCHES "/tests/ctl/(test_[^/]+)\\.cpp$")
    set(target ctl_${CMAKE_MATCH_1})
    if(TARGET ${target})
      target_link_libraries(${target} PRIVATE ovkctl_core)
    endif()
  endif()
endforeach()
