// An engine written in C++ whose version query lets an exception out: the plug-in must
// take that as an unknown generation and keep the engine loaded.
#include "tpx_api.h"

#include <stdexcept>

extern "C" __attribute__((visibility("default"))) int32_t TPX_GetVersion(uint32_t *) {
    throw std::runtime_error("the version query failed");
}
