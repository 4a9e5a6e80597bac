# Every #include of the tree held against the layering: the plug-in's layers point down
# only, the host's rooms likewise (its bridge sees the plug-in's URL reader), and the
# simulated engine and the tests of the C interface see nothing of the plug-in but include/.
add_test(NAME layering
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_includes.py ${CMAKE_SOURCE_DIR})
# The check itself, against a table of planted includes it must refuse or let through.
add_test(NAME layering_self_test
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_includes.py --self-test)
