# The bare Beast server the host load is held against; built with the host's Boost.
if(NOT OVK_HOST)
  return()
endif()
find_package(Boost 1.81 CONFIG REQUIRED)
add_executable(bare_server bare_server.cpp)
target_compile_options(bare_server PRIVATE ${OVK_WARNINGS})
target_compile_definitions(bare_server PRIVATE BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(bare_server PRIVATE Boost::headers Threads::Threads)
