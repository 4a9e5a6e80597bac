# The demo page and the WAMP router, in Chromium against the real host (ovkhost, the built
# plug-in and the simulated engine). browser_setup installs what the tests need and
# assembles the router test's web root; browser_demo leaves its screenshot in
# ${CMAKE_BINARY_DIR}/browser-test/artifacts/.
if(NOT TARGET ovkhost)
  return()
endif()

set(OVK_BROWSER_TEST_DIR ${CMAKE_BINARY_DIR}/browser-test)
foreach(file package.json package-lock.json browser_support.mjs demo_test.mjs router_test.mjs)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${file} ${OVK_BROWSER_TEST_DIR}/${file} COPYONLY)
endforeach()

add_test(NAME browser_setup
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/setup.sh ${OVK_BROWSER_TEST_DIR})
set_tests_properties(browser_setup PROPERTIES FIXTURES_SETUP browser TIMEOUT 900)

add_test(NAME browser_demo COMMAND node ${OVK_BROWSER_TEST_DIR}/demo_test.mjs)
set_tests_properties(browser_demo PROPERTIES
  FIXTURES_REQUIRED browser
  TIMEOUT 240
  ENVIRONMENT "OVKHOST=$<TARGET_FILE:ovkhost>;OVK_PLUGIN=$<TARGET_FILE:ovkplug>;OVK_ENGINE_DIR=${OVK_ENGINES_DIR}/full;OVK_WEB_ROOT=${CMAKE_SOURCE_DIR}/web;OVK_ARTIFACT_DIR=${OVK_BROWSER_TEST_DIR}/artifacts")

# Autobahn|JS sessions of two origins against the host's router, then a restart of the host
# under the demo page.
add_test(NAME browser_router COMMAND node ${OVK_BROWSER_TEST_DIR}/router_test.mjs)
set_tests_properties(browser_router PROPERTIES
  FIXTURES_REQUIRED browser
  TIMEOUT 180
  ENVIRONMENT "OVKHOST=$<TARGET_FILE:ovkhost>;OVK_PLUGIN=$<TARGET_FILE:ovkplug>;OVK_ENGINE_DIR=${OVK_ENGINES_DIR}/full;OVK_WEB_ROOT=${OVK_BROWSER_TEST_DIR}/router-web")

# The demo page's flow, which the demo tests share.
foreach(file demo_flow.mjs)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${file} ${OVK_BROWSER_TEST_DIR}/${file} COPYONLY)
endforeach()

# The demo page's flow in Firefox ESR, driven over WebDriver BiDi; its screenshots go beside
# browser_demo's.
configure_file(${CMAKE_CURRENT_LIST_DIR}/firefox_demo_test.mjs
  ${OVK_BROWSER_TEST_DIR}/firefox_demo_test.mjs COPYONLY)
add_test(NAME browser_firefox_demo COMMAND node ${OVK_BROWSER_TEST_DIR}/firefox_demo_test.mjs)
set_tests_properties(browser_firefox_demo PROPERTIES
  FIXTURES_REQUIRED browser
  TIMEOUT 240
  ENVIRONMENT "OVKHOST=$<TARGET_FILE:ovkhost>;OVK_PLUGIN=$<TARGET_FILE:ovkplug>;OVK_ENGINE_DIR=${OVK_ENGINES_DIR}/full;OVK_WEB_ROOT=${CMAKE_SOURCE_DIR}/web;OVK_ARTIFACT_DIR=${OVK_BROWSER_TEST_DIR}/artifacts")

# A bank's page on a site of its own (the test's static server on another loopback port,
# public to Chromium) reaching the host through its copy of web/ovk.js: the loopback
# permission denied and granted, a refused origin, a stopped host.
configure_file(${CMAKE_CURRENT_LIST_DIR}/cross_site_test.mjs ${OVK_BROWSER_TEST_DIR}/cross_site_test.mjs COPYONLY)
add_test(NAME browser_cross_site COMMAND node ${OVK_BROWSER_TEST_DIR}/cross_site_test.mjs)
set_tests_properties(browser_cross_site PROPERTIES
  FIXTURES_REQUIRED browser
  TIMEOUT 180
  ENVIRONMENT "OVKHOST=$<TARGET_FILE:ovkhost>;OVK_PLUGIN=$<TARGET_FILE:ovkplug>;OVK_ENGINE_DIR=${OVK_ENGINES_DIR}/full;OVK_WEB_ROOT=${CMAKE_SOURCE_DIR}/web;OVK_CROSS_SITE_PAGE=${CMAKE_CURRENT_LIST_DIR}/cross_site_page")
