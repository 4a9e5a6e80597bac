// The origin a token directory belongs to is read back from its name exactly as the
// request layer makes it; any other name belongs to no origin.
#include "ctl/token_files.h"

#include <gtest/gtest.h>

#include "host/base/utc_time_text.h"
#include "request/query_params.h"

namespace {

TEST(OriginOfDirectory, ReadsBackEveryOriginsDirectoryName) {
    for (const char *origin :
         {"https://bank.example", "http://127.0.0.1:8080", "http://[::1]:8080", "http://a_1",
          "https://xn--bcher-kva.example:8443", "http://%41", "null"}) {
        SCOPED_TRACE(origin);
        EXPECT_EQ(ovkctl::OriginOfDirectory(ovk::OriginDirectoryName(origin)), origin);
    }
}

TEST(OriginOfDirectory, OtherNamesBelongToNoOrigin) {
    // Alternate domains, other spellings of a scheme, and names the request layer never
    // makes (a '%' not followed by two upper-case hex digits, an escaped character that it
    // would have kept).
    for (const char *name : {"", "bank.example", "HTTPS_bank.example", "https", "http_a%5f1",
                             "http_%41", "http_a%", "Null"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ovkctl::OriginOfDirectory(name), std::nullopt);
    }
}

TEST(UtcTimeText, IsoSecondsInUtc) {
    EXPECT_EQ(ovkhost::UtcTimeText(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(ovkhost::UtcTimeText(1798173600), "2026-12-25T04:40:00Z");
}

} // namespace
