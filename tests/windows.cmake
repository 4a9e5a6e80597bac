# The tests of the Windows build: googletest built from Debian's sources, the programs
# that mean something on Windows, and Wine (a prefix of the build tree's own) as their
# runner. scripts/test.sh warms the Wine server before ctest and stops it after.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# Wine runs each program with the build tree's prefix, quietly, and without a debugger
# dump on stdout when a program crashes.
set(OVK_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(OVK_WINE_RUN ${CMAKE_BINARY_DIR}/wine-run)
file(CONFIGURE OUTPUT ${OVK_WINE_RUN} CONTENT [[#!/bin/sh
# Made by tests/windows.cmake: runs a Windows program of this tree under Wine.
export WINEPREFIX="@OVK_WINE_PREFIX@"
export WINEDEBUG="${OVK_WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
exec /usr/lib/wine/wine64 "$@"
]] @ONLY)
file(CHMOD ${OVK_WINE_RUN} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
  GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${OVK_WINE_RUN})
# Programs are listed when ctest runs them, so building needs no Wine.
set(OVK_TEST_DISCOVERY DISCOVERY_MODE PRE_TEST)

# The test programs that run on Windows: every one that means something there. What
# stays Linux-only, and why, is listed in docs/windows.md.
set(OVK_WINDOWS_TESTS "/tests/(rules|common|request|wamp|engine|plugin|sim|windows)/test_[a-z_]+\\.cpp$")
# Of those, the ones that test the Linux half of a module (the settings file, the token
# store's descriptors and modes) or need fork(): tests/windows has the Windows half's.
set(OVK_WINDOWS_LINUX_ONLY_TESTS
  "/tests/(engine/test_token_store|sim/test_totp|sim/test_default_engine|rules/test_user_text|rules/test_utc_time_text)\\.cpp$")
set(OVK_WINDOWS_EXTRA_TESTS "/tests/(engine|sim|windows)/tests.cmake$")
