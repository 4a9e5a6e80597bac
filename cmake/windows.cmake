# What the Windows build needs beyond the Linux one's find_package calls: the layers'
# Windows halves, the plug-in's module definition, Boost's headers and OpenSSL from the
# dependency prefix, and the tests' runner under Wine.
if(NOT OVK_WINDOWS_DEPS)
  message(FATAL_ERROR "OVK_WINDOWS_DEPS: the prefix scripts/windows-deps.sh built")
endif()
set(OPENSSL_ROOT_DIR ${OVK_WINDOWS_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Boost is header-only here: Debian's headers, seen through a directory of their own so
# that the rest of /usr/include (the build machine's C library) stays out of sight.
set(OVK_BOOST_INCLUDE ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${OVK_BOOST_INCLUDE})
file(CREATE_LINK /usr/include/boost ${OVK_BOOST_INCLUDE}/boost SYMBOLIC)
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${OVK_BOOST_INCLUDE})
# Asio's sockets.
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0A00)

# ovk_windows_sources(<dir> <var>): a file <dir>/windows/<name>.cpp takes the place of
# <dir>/<name>.cpp, the Linux half of the same module.
function(ovk_windows_sources dir var)
  set(sources ${${var}})
  file(GLOB windows CONFIGURE_DEPENDS ${dir}/windows/*.cpp)
  foreach(file IN LISTS windows)
    get_filename_component(name ${file} NAME)
    list(REMOVE_ITEM sources ${dir}/${name})
  endforeach()
  list(APPEND sources ${windows})
  set(${var} ${sources} PARENT_SCOPE)
endfunction()

# ovkplug.dll: every layer whole behind a module definition made from the export list,
# so exactly those names leave it, undecorated.
function(ovk_add_windows_plugin)
  set(def ${CMAKE_BINARY_DIR}/ovkplug.def)
  list(JOIN OVKPLUG_EXPORTS "\n    " names)
  file(CONFIGURE OUTPUT ${def} CONTENT
    "; Made from the export list of include/ovkplug.h.\nLIBRARY ovkplug.dll\nEXPORTS\n    ${names}\n")
  add_library(ovkplug SHARED ${def})
  set_target_properties(ovkplug PROPERTIES LINKER_LANGUAGE CXX PREFIX "")
  target_link_libraries(ovkplug PRIVATE -Wl,--whole-archive ${OVK_LAYER_TARGETS}
    -Wl,--no-whole-archive)
endfunction()

# The system libraries the Windows halves call into.
set(OVK_WINDOWS_SYSTEM_LIBS advapi32 bcrypt)
