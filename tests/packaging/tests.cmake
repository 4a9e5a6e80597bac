# The Debian packages: built once by scripts/package.sh (the fixture), checked by lintian,
# installed into a throwaway root and run from there, removed and purged; their whole life
# with the maintainer scripts run (install, enable, upgrade, remove, purge) in a
# copy-on-write view of this machine; the systemd units they install checked by
# systemd-analyze; the per-user settings helper; and the manual pages.
if(NOT TARGET ovkhost)
  return()
endif()

add_test(NAME packaging_user_settings
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/e2e_user_settings.py)
set_tests_properties(packaging_user_settings PROPERTIES
  ENVIRONMENT "OVKHOST_USER_SETTINGS=$<TARGET_FILE:ovkhost_user_settings>"
  TIMEOUT 60)

add_test(NAME packaging_man_pages
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/man_pages.sh ${CMAKE_SOURCE_DIR}/packaging/man/ovkctl.1
    ${CMAKE_SOURCE_DIR}/packaging/man/ovkhost.1)
set_tests_properties(packaging_man_pages PROPERTIES TIMEOUT 60)

# The packages are built from the sources, not from this build tree: a sanitizer build has
# nothing to add to them.
if(OVK_SANITIZE)
  return()
endif()

set(OVK_PACKAGES_DIR ${CMAKE_BINARY_DIR}/packages)
add_test(NAME packaging_build
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/package.sh ${OVK_PACKAGES_DIR})
# The build compiles on four processors: ctest counts them, so the tests that run beside
# it (some of them timed, in a browser) keep their share of the machine.
set_tests_properties(packaging_build PROPERTIES FIXTURES_SETUP ovk_debs TIMEOUT 1200
  PROCESSORS 4 ENVIRONMENT "OVK_PACKAGE_JOBS=4")

add_test(NAME packaging_lintian
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/lintian.sh ${OVK_PACKAGES_DIR})
foreach(script install units lifecycle)
  add_test(NAME packaging_${script}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/e2e_${script}.py)
endforeach()
set_tests_properties(packaging_lintian packaging_install packaging_units packaging_lifecycle
  PROPERTIES FIXTURES_REQUIRED ovk_debs
  ENVIRONMENT "OVK_PACKAGES_DIR=${OVK_PACKAGES_DIR}"
  TIMEOUT 300)
# The copy-on-write root needs root; elsewhere the test says so and is skipped.
set_tests_properties(packaging_lifecycle PROPERTIES SKIP_RETURN_CODE 77)
