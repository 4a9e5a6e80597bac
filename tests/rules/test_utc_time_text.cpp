// How the admin interface and ovkctl show a moment: ISO seconds in UTC.
#include "rules/utc_time_text.h"

#include <gtest/gtest.h>

namespace {

TEST(UtcTimeText, IsoSecondsInUtc) {
    EXPECT_EQ(ovk::rules::UtcTimeText(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(ovk::rules::UtcTimeText(1798173600), "2026-12-25T04:40:00Z");
}

} // namespace
