/*
 * Checks that WampMessageType reads the leading integer of a message without needing the rest to
 * be valid, and that MakeWelcome without an argument builds a well-formed WELCOME with a random
 * id.
 */
#include "host/wamp_session.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <set>
#include <sstream>

namespace ovkhost {
namespace {

TEST(WampMessageType, ReadsTheOpeningInteger) {
    struct Case {
        const char *text;
        std::optional<long long> type;
    };
    // Fifteen digits are still read and sixteen are not. A number must be followed by a comma or
    // bracket, so "[1" has no type, while "[32]" has one.
    const Case cases[] = {
        {"[1,\"realm1\",{}]", 1},
        {"  [ 6 , {}, \"r\"]", 6},
        {"\r\n[48,1,{},\"p\"]", 48},
        {"[32]", 32},
        {"[-1,2]", -1},
        {"[999999999999999,1]", 999999999999999LL},
        {"[9999999999999999,1]", std::nullopt},  // more digits than a WAMP type has
        {"[32.0,1]", std::nullopt},
        {"[1e3,1]", std::nullopt},
        {"[\"1\",1]", std::nullopt},
        {"[,1]", std::nullopt},
        {"[1", std::nullopt},
        {"{}", std::nullopt},
        {"", std::nullopt},
        {"[]", std::nullopt},
        {"1", std::nullopt},
    };
    for (const Case &c : cases) EXPECT_EQ(WampMessageType(c.text), c.type) << c.text;
}

TEST(WampWelcome, HasRolesAndAnIdWithinTwoToThe53) {
    std::set<std::uint64_t> ids;
    for (int i = 0; i < 200; ++i) {
        std::string text = MakeWelcome();
        Json::Value root;
        std::istringstream in(text);
        Json::CharReaderBuilder builder;
        std::string errors;
        ASSERT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << text;
        ASSERT_TRUE(root.isArray());
        ASSERT_EQ(root.size(), 3u);
        EXPECT_EQ(root[0].asInt(), 2);
        std::uint64_t id = root[1].asUInt64();
        EXPECT_GE(id, 1u);
        EXPECT_LE(id, 1ull << 53);
        ids.insert(id);
        // The id is all digits, so the first ",{" comes right after it, and the rest can be
        // compared without knowing the id.
        EXPECT_EQ(text.substr(text.find(",{")), ",{\"roles\":{\"broker\":{},\"dealer\":{}}}]");
    }
    EXPECT_GT(ids.size(), 190u);  // random, not a counter
}

}  // namespace
}  // namespace ovkhost
