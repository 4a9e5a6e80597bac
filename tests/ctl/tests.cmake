# End-to-end tests of ovkctl against the real host (tests/host/hostlib.py starts it with
# an admin socket in its temporary directory): one ctest per tests/ctl/e2e_*.py.
if(NOT TARGET ovkctl)
  return()
endif()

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
# (Two ifs: ${CMAKE_MATCH_1} in the same condition would be expanded before the match.)
foreach(src IN LISTS OVK_TEST_SOURCES)
  if(src MATCHES "/tests/ctl/(test_[^/]+)\\.cpp$")
    if(TARGET ctl_${CMAKE_MATCH_1})
      target_link_libraries(ctl_${CMAKE_MATCH_1} PRIVATE ovkctl_core)
    endif()
  endif()
endforeach()
