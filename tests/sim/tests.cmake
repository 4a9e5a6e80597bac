# The simulated engine's own modules, tested directly: inside the engine library they
# are hidden behind its entry points.
find_package(OpenSSL REQUIRED)
if(TARGET sim_test_totp)
  target_sources(sim_test_totp PRIVATE
    ${CMAKE_SOURCE_DIR}/sim/totp.cpp ${CMAKE_SOURCE_DIR}/sim/base32.cpp)
  target_link_libraries(sim_test_totp PRIVATE OpenSSL::Crypto)
endif()
if(TARGET sim_test_sim_config)
  target_sources(sim_test_sim_config PRIVATE ${CMAKE_SOURCE_DIR}/sim/sim_config.cpp)
endif()
