# The concurrency test holds the plug-in's request lock while the engine's events and WAMP
# traffic pass: it needs the whole plug-in, not the WAMP layer alone.
if(TARGET wamp_test_concurrency_stress)
  target_link_libraries(wamp_test_concurrency_stress PRIVATE ovk_plugin)
endif()
