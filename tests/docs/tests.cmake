# The map of the code names files and functions in backticks; each must still be in the
# tree, so the map cannot quietly fall behind a rename.
add_test(NAME doc_names
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_doc_names.py ${CMAKE_SOURCE_DIR}
    docs/architecture.md)
# The check itself, against a planted tree and document with names it must refuse.
add_test(NAME doc_names_self_test
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_doc_names.py --self-test)
