# The host's WAMP router in the process: call throughput and event fan-out.
if(NOT TARGET ovkhost_router)
  return()
endif()
ovk_add_benchmark(bench_wamp_router ovkhost_router bench_wamp_router.cpp)
