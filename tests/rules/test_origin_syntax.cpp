// The origin texts the allow-list takes: what browsers send, nothing else.
#include "rules/origin_syntax.h"

#include <gtest/gtest.h>

#include <string>

namespace ovk::rules {
namespace {

TEST(OriginText, AcceptsWhatBrowsersSendAndRefusesTheRest) {
    struct Case {
        const char *origin;
        bool valid;
    };
    const Case cases[] = {
        {"*", true},
        {"https://bank.example", true},
        {"http://127.0.0.1:8080", true},
        {"http://[::1]:8080", true},
        {"chrome-extension://abcdef", true},
        {"https://bank.example:65535", true},
        {"https://bank.example:65536", false},
        {"https://bank.example:", false},
        {"https://bank.example/", false},
        {"https://bank.example/path", false},
        {"https://bank.example?q", false},
        {"https://Bank.example", false},
        {"HTTPS://bank.example", false},
        {"https://user@bank.example", false},
        {"https://bank example", false},
        {"bank.example", false},
        {"https://", false},
        {"://bank.example", false},
        {"null", false},
        {"", false},
    };
    for (const Case &c : cases) {
        std::string why;
        EXPECT_EQ(IsValidOriginText(c.origin, why), c.valid) << c.origin;
        if (!c.valid) {
            EXPECT_FALSE(why.empty()) << c.origin;
        }
    }
}

} // namespace
} // namespace ovk::rules
