# The page's client module (web/ovk.js) under node's own test runner, against answers
# recorded from the real host (tests/web/fixtures/, written by record_fixtures.mjs).
find_program(OVK_NODE NAMES node nodejs)
if(NOT OVK_NODE)
  message(WARNING "node is not installed (Debian package nodejs): web_ovk_unit is not run")
  return()
endif()
add_test(NAME web_ovk_unit COMMAND ${OVK_NODE} --test ${CMAKE_CURRENT_LIST_DIR}/ovk_test.mjs)
set_tests_properties(web_ovk_unit PROPERTIES TIMEOUT 60)
