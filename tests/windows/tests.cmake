# The Windows DLLs as a host would find them: PE32+ x86-64 images importing only system
# DLLs, the plug-in exporting exactly the names of its export list.
find_program(OVK_MINGW_OBJDUMP x86_64-w64-mingw32-objdump REQUIRED)
set(OVK_CHECK_DLL /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/check_dll.py)
add_test(NAME windows_plugin_dll
  COMMAND ${OVK_CHECK_DLL} ${OVK_MINGW_OBJDUMP} $<TARGET_FILE:ovkplug> --exports ${OVKPLUG_EXPORTS})
get_target_property(engine_variants ovk_engines MANUALLY_ADDED_DEPENDENCIES)
foreach(engine IN LISTS engine_variants)
  get_target_property(type ${engine} TYPE)
  if(type STREQUAL "MODULE_LIBRARY")
    add_test(NAME windows_engine_dll_${engine}
      COMMAND ${OVK_CHECK_DLL} ${OVK_MINGW_OBJDUMP} $<TARGET_FILE:${engine}>)
  endif()
endforeach()
add_test(NAME windows_check_dll_self_test COMMAND ${OVK_CHECK_DLL} --self-test)

# The Windows halves' own tests link the layer they test.
target_link_libraries(windows_test_registry_settings PRIVATE ovk_platform)
target_link_libraries(windows_test_token_store PRIVATE ovk_engine)
target_link_libraries(windows_test_engine_paths PRIVATE ovk_rules)
