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

# Autobahn|C++, a native client that speaks MessagePack only, against the host with the
# built plug-in. Its headers, and those of the MessagePack library it is written for, come
# from their Debian packages unpacked into the build tree by the test's fixture
# (autobahn_cpp_setup.sh): installed, they would replace the project's Boost 1.81 by the
# 1.74 that libboost-dev names. websocketpp, Boost.Thread and OpenSSL are installed as
# usual. The client is built by the fixture only, so a build without the network works.
set(OVK_AUTOBAHN_CPP_DIR ${CMAKE_BINARY_DIR}/autobahn-cpp)
find_package(websocketpp CONFIG QUIET)
find_package(Boost 1.81 CONFIG QUIET COMPONENTS thread)
find_package(OpenSSL QUIET)
set(OVK_AUTOBAHN_CPP_TARGET "")
if(websocketpp_FOUND AND TARGET Boost::thread AND TARGET OpenSSL::SSL)
  set(OVK_AUTOBAHN_CPP_TARGET ovkhost_autobahn_cpp_client)
  add_executable(${OVK_AUTOBAHN_CPP_TARGET} EXCLUDE_FROM_ALL
    ${CMAKE_CURRENT_LIST_DIR}/autobahn_cpp_client.cpp)
  target_include_directories(${OVK_AUTOBAHN_CPP_TARGET} SYSTEM PRIVATE
    ${OVK_AUTOBAHN_CPP_DIR}/root/usr/include)
  # The MessagePack interface Autobahn|C++ 17.5 is written for.
  target_compile_definitions(${OVK_AUTOBAHN_CPP_TARGET} PRIVATE MSGPACK_DEFAULT_API_VERSION=1)
  target_link_libraries(${OVK_AUTOBAHN_CPP_TARGET} PRIVATE websocketpp::websocketpp
    Boost::thread OpenSSL::SSL Threads::Threads)
  # Another project's code: the sanitizers of a sanitizer build watch the host, not the
  # client (UBSan stops at the null zone msgpack-c's older interface binds for it).
  target_compile_options(${OVK_AUTOBAHN_CPP_TARGET} PRIVATE -fno-sanitize=all)
  target_link_options(${OVK_AUTOBAHN_CPP_TARGET} PRIVATE -fno-sanitize=all)
endif()
add_test(NAME host_autobahn_cpp_setup
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/autobahn_cpp_setup.sh ${OVK_AUTOBAHN_CPP_DIR}
    ${CMAKE_BINARY_DIR} "${OVK_AUTOBAHN_CPP_TARGET}")
set_tests_properties(host_autobahn_cpp_setup PROPERTIES FIXTURES_SETUP autobahn_cpp TIMEOUT 600)
add_test(NAME host_autobahn_cpp
  COMMAND ${OVK_HOST_TEST_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/e2e_autobahn_cpp.py)
set_tests_properties(host_autobahn_cpp PROPERTIES
  FIXTURES_REQUIRED autobahn_cpp
  ENVIRONMENT "${OVK_HOST_TEST_ENV};OVK_AUTOBAHN_CPP_CLIENT=${CMAKE_BINARY_DIR}/tests/${OVK_AUTOBAHN_CPP_TARGET}"
  TIMEOUT 120)
