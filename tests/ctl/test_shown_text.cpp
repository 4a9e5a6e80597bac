// How ovkctl shows a moment: ISO seconds in UTC.
#include "ctl/shown_text.h"

#include <gtest/gtest.h>

namespace {

TEST(UtcTimeText, IsoSecondsInUtc) {
    EXPECT_EQ(ovkctl::UtcTimeText(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(ovkctl::UtcTimeText(1798173600), "2026-12-25T04:40:00Z");
}

} // namespace
