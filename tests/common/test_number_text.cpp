// The "%Lg" rule for 32-bit numbers takes a short way below one million; both ways
// must write exactly what printf writes, on either side of the edge.
#include "common/param_map.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

std::string Printf(long double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%Lg", value);
    return buf;
}

TEST(NumberTextRule, UnsignedMatchesPrintfAroundTheExponentEdge) {
    for (uint32_t v : {0u, 1u, 9u, 10u, 99999u, 100000u, 999998u, 999999u, 1000000u, 1000001u,
                       1234567u, 2147483647u, 2147483648u, 4294967295u})
        EXPECT_EQ(ovk::NumberText(v), Printf(v)) << v;
}

TEST(NumberTextRule, SignedMatchesPrintfAroundTheExponentEdge) {
    for (int32_t v :
         {0, 1, -1, 999999, -999999, 1000000, -1000000, 1000001, -1000001, INT32_MAX, INT32_MIN})
        EXPECT_EQ(ovk::NumberText(v), Printf(v)) << v;
}

TEST(NumberTextRule, EveryValueNearTheEdgeAgrees) {
    for (uint32_t v = 999000; v <= 1001000; ++v)
        ASSERT_EQ(ovk::NumberText(v), Printf(v)) << v;
}

} // namespace
