// Users as "AllowedUsers" names them and as messages show them.
#include "rules/user_text.h"

#include <gtest/gtest.h>

#include <string>

namespace ovk::rules {
namespace {

TEST(ResolveUser, NamesAndNumericUids) {
    struct Case {
        const char *text;
        bool valid;
        uid_t uid;
    };
    const Case cases[] = {
        {"root", true, 0},
        {"0", true, 0},
        {"65534", true, 65534},
        {"4294967294", true, 4294967294u},
        {"4294967295", false, 0}, // (uid_t)-1 stands for "no user"
        {"99999999999999999999999", false, 0},
        {"no-such-user-here", false, 0},
        {"", false, 0},
        {" 0", false, 0},
        {"-1", false, 0},
    };
    for (const Case &c : cases) {
        uid_t uid = 12345;
        std::string why;
        EXPECT_EQ(ResolveUser(c.text, uid, why), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(uid, c.uid) << c.text;
        } else {
            EXPECT_FALSE(why.empty()) << c.text;
        }
    }
}

TEST(DescribeUser, NameWhereTheUserDatabaseHasOne) {
    EXPECT_EQ(DescribeUser(0), "uid 0 (root)");
    EXPECT_EQ(DescribeUser(4294967294u), "uid 4294967294");
}

} // namespace
} // namespace ovk::rules
