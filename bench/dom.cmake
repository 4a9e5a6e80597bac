# The document model beside JsonCpp's Reader and RapidJSON. RapidJSON is used by this
# benchmark only (header-only, Debian's rapidjson-dev).
find_path(OVK_RAPIDJSON_INCLUDE_DIR rapidjson/document.h)
if(NOT OVK_RAPIDJSON_INCLUDE_DIR)
  message(WARNING "rapidjson-dev not found: bench_dom is not built")
  return()
endif()
ovk_add_benchmark(bench_dom ovk_wamp bench_dom.cpp)
target_include_directories(bench_dom SYSTEM PRIVATE ${OVK_RAPIDJSON_INCLUDE_DIR})
