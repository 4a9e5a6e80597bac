/*
 * Holds the rules for origins typed by an operator: which are accepted, the exact form they are
 * turned into, and which accepted ones deserve a warning. SerialiseOrigin returns the normal form
 * or nothing, with the reason in its second argument. OriginWarning then judges an origin already
 * in that form, and its exemption for plain http covers the loopback hosts that IsLoopbackHost
 * tells apart.
 */
#include "ctl/origin_text.h"

#include <gtest/gtest.h>

#include <string>

namespace ovkctl {
namespace {

TEST(SerialiseOrigin, TakesWhatAnOperatorTypesToTheFormBrowsersSend) {
    struct Case {
        const char *typed;
        const char *origin; // nullptr: refused
    };
    // Scheme and host go to lower case, and one closing slash is dropped, though two are refused.
    // A port goes only if it is the default of its own scheme: 443 leaves https but stays with
    // http. Ports are rewritten as numbers, so 08443 becomes 8443, and 99999 is refused for
    // exceeding 65535.
    const Case cases[] = {
        {"https://bank.example", "https://bank.example"},
        {"https://Bank.Example/", "https://bank.example"},
        {"HTTPS://BANK.EXAMPLE", "https://bank.example"},
        {"https://bank.example:443", "https://bank.example"},
        {"http://bank.example:80/", "http://bank.example"},
        {"https://bank.example:8443", "https://bank.example:8443"},
        {"https://bank.example:08443", "https://bank.example:8443"},
        {"http://bank.example:443", "http://bank.example:443"},
        {"http://[::1]:8080", "http://[::1]:8080"},
        {"http://[::1]:80", "http://[::1]"},
        {"chrome-extension://abcdef", "chrome-extension://abcdef"},
        {"*", "*"},
        {"https://bank.example/login", nullptr},
        {"https://bank.example//", nullptr},
        {"https://bank.example?x", nullptr},
        {"https://bank.example#x", nullptr},
        {"bank.example", nullptr},
        {"https://", nullptr},
        {"https://bank.example:", nullptr},
        {"https://bank.example:99999", nullptr},
        {"https://user@bank.example", nullptr},
        {"https://bank example", nullptr},
        {"https://b\xC3\xA4nk.example", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        std::string why;
        auto origin = SerialiseOrigin(c.typed, why);
        if (c.origin) {
            // Comparing optionals makes a wrong refusal an ordinary failure that prints the
            // reason, with no empty optional dereferenced.
            EXPECT_EQ(origin, std::optional<std::string>(c.origin)) << c.typed << ": " << why;
        } else {
            EXPECT_FALSE(origin) << c.typed << " -> " << origin.value_or("");
            // The message shows what a good one looks like.
            EXPECT_NE(why.find("https://bank.example"), std::string::npos)
                << c.typed << ": " << why;
        }
    }
}

TEST(OriginWarning, ForEveryOriginAndForPlainHttpAwayFromThisMachine) {
    // A host that merely begins with 127. is a name like any other, so it still gets the warning.
    for (const char *origin :
         {"*", "http://shop.example", "http://192.168.1.2:8080", "http://127.evil.example"})
        EXPECT_TRUE(OriginWarning(origin)) << origin;
    for (const char *origin :
         {"https://bank.example", "http://127.0.0.1:9000", "http://127.1.2.3", "http://localhost",
          "http://app.localhost:3000", "http://[::1]:8080"})
        EXPECT_FALSE(OriginWarning(origin)) << origin;
}

TEST(IsLoopbackHost, OnlyThisMachinesNamesAndAddresses) {
    for (const char *host : {"localhost", "app.localhost", "[::1]", "127.0.0.1", "127.1.2.3"})
        EXPECT_TRUE(IsLoopbackHost(host)) << host;
    // An IPv4 address needs all four parts here, so 127.0.0 is refused, and localhost counts only
    // as the last label of a name.
    for (const char *host : {"127.evil.example", "127.0.0.1.evil.example", "127.0.0", "[::2]",
                             "localhost.example", "bank.example"})
        EXPECT_FALSE(IsLoopbackHost(host)) << host;
}

} // namespace
} // namespace ovkctl
