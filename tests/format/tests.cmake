# Every C and C++ file as clang-format writes it, so reviews see changes, not whitespace.
add_test(NAME format COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_format.sh ${CMAKE_SOURCE_DIR})
