# End-to-end tests of ovkhost: the real host process on a free loopback port, driven by
# curl, raw sockets and a real WAMP client, against a recording stand-in plug-in and
# against the built plug-in with the simulated engine.
if(NOT TARGET ovkhost)
  return()
endif()

# The stand-in plug-in in three builds: complete, core exports only, a required export missing.
foreach(variant fakeplug fakeplug_core fakeplug_noprocess)
  add_library(ovkhost_${variant} SHARED ${CMAKE_CURRENT_LIST_DIR}/fake_plugin.cpp)
  target_include_directories(ovkhost_${variant} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(ovkhost_${variant} PRIVATE OVKPLUG_BUILDING)
  target_compile_options(ovkhost_${variant} PRIVATE ${OVK_WARNINGS} -fvisibility=hidden)
  target_link_libraries(ovkhost_${variant} PRIVATE ovk_abi JsonCpp::JsonCpp Threads::Threads)
endforeach()
target_compile_definitions(ovkhost_fakeplug_core PRIVATE FAKEPLUG_CORE_ONLY)
target_compile_definitions(ovkhost_fakeplug_noprocess PRIVATE FAKEPLUG_NO_PROCESS_REQUEST)

# Debian's own interpreter: it is the one that has the python3-* packages.
set(OVK_HOST_TEST_PYTHON /usr/bin/python3)
set(OVK_HOST_TEST_ENV
  "OVKHOST=$<TARGET_FILE:ovkhost>"
  "OVK_FAKEPLUG=$<TARGET_FILE:ovkhost_fakeplug>"
  "OVK_FAKEPLUG_CORE=$<TARGET_FILE:ovkhost_fakeplug_core>"
  "OVK_FAKEPLUG_NOPROCESS=$<TARGET_FILE:ovkhost_fakeplug_noprocess>"
  "OVK_PLUGIN=$<TARGET_FILE:ovkplug>"
  "OVK_ENGINES_DIR=${OVK_ENGINES_DIR}"
  "OVK_VERSION=${PROJECT_VERSION}")

foreach(script startup http limits wamp shutdown plugin_http plugin_wamp users service
    refusal_log loopback metrics)
  add_test(NAME host_${script}
    COMMAND ${OVK_HOST_TEST_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/e2e_${script}.py)
  set_tests_properties(host_${script} PROPERTIES
    ENVIRONMENT "${OVK_HOST_TEST_ENV}"
    TIMEOUT 180
    SKIP_RETURN_CODE 77)
endforeach()
# It bounds how long stopping takes: keep other tests' load off the machine meanwhile.
set_tests_properties(host_shutdown PROPERTIES RUN_SERIAL TRUE)

# The GoogleTest files of this folder test host modules: give them the host's code.
foreach(target host_test_origin_policy host_test_peer_user host_test_user_policy
    host_test_wamp_router host_test_wamp_msgpack host_test_event_audience host_test_host_metrics
    host_test_options host_test_engine_watch host_test_refusal_log
    host_test_loopback_twin host_test_process_stats)
  if(TARGET ${target})
    target_link_libraries(${target} PRIVATE ovkhost_core)
  endif()
endforeach()
