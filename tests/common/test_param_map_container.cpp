// ParamMap keeps std::map's meaning in one sorted vector: byte order of the keys, one
// entry per key, the inserting lookup, and for the parsers a later pair replacing an
// earlier one. Each case is held against std::map doing the same.
#include "common/param_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using ovk::ParamMap;
using Reference = std::map<std::string, std::string>;

std::vector<std::pair<std::string, std::string>> Entries(const ParamMap &m) {
    return {m.begin(), m.end()};
}

std::vector<std::pair<std::string, std::string>> Entries(const Reference &m) {
    return {m.begin(), m.end()};
}

TEST(ParamMapContainer, IteratesInByteOrderOfTheKeys) {
    ParamMap m{{"success", "1"},   {"alive", "2"}, {"API", "3"}, {"pluginRetCode", "4"},
               {"fnRetCode", "5"}, {"a", "6"},     {"ab", "7"},  {"", "8"},
               {"\xff", "9"}};
    Reference r{{"success", "1"},   {"alive", "2"}, {"API", "3"}, {"pluginRetCode", "4"},
                {"fnRetCode", "5"}, {"a", "6"},     {"ab", "7"},  {"", "8"},
                {"\xff", "9"}};
    EXPECT_EQ(Entries(m), Entries(r));
}

TEST(ParamMapContainer, ListWithEqualKeysKeepsTheFirstAsStdMapDoes) {
    ParamMap m{{"k", "first"}, {"j", "x"}, {"k", "second"}};
    Reference r{{"k", "first"}, {"j", "x"}, {"k", "second"}};
    EXPECT_EQ(Entries(m), Entries(r));
}

TEST(ParamMapContainer, LookupsWritesAndRemovals) {
    ParamMap m;
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m["pluginRetCode"], "");
    m["pluginRetCode"] = "13";
    m[std::string("fnRetCode")] = "10";
    const std::string key = "version";
    m[key] = "3";
    m["pluginRetCode"] = "0";
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(Entries(m),
              Entries(Reference{{"fnRetCode", "10"}, {"pluginRetCode", "0"}, {"version", "3"}}));
    EXPECT_EQ(m.count("version"), 1u);
    EXPECT_EQ(m.count("versio"), 0u);
    EXPECT_EQ(m.find("nothing"), m.end());
    EXPECT_EQ(m.find("fnRetCode")->second, "10");
    EXPECT_EQ(m.at("version"), "3");
    EXPECT_THROW(m.at("missing"), std::out_of_range);
    const ParamMap &c = m;
    EXPECT_THROW(c.at("missing"), std::out_of_range);
    EXPECT_EQ(m.erase("version"), 1u);
    EXPECT_EQ(m.erase("version"), 0u);
    EXPECT_EQ(m.size(), 2u);
    ParamMap copy = m;
    EXPECT_TRUE(copy == m);
    copy["x"];
    EXPECT_TRUE(copy != m);
    m.clear();
    EXPECT_TRUE(m.empty());
}

// Random writes, replacements and removals, the same on both maps.
TEST(ParamMapContainer, AgreesWithStdMapUnderRandomUse) {
    std::mt19937 random(7);
    ParamMap m;
    Reference r;
    for (int step = 0; step < 5000; ++step) {
        std::string key = "k" + std::to_string(random() % 60);
        std::string value = std::to_string(random());
        switch (random() % 4) {
        case 0:
        case 1:
            m[key] = value;
            r[key] = value;
            break;
        case 2:
            EXPECT_EQ(m.erase(key), r.erase(key));
            break;
        default:
            EXPECT_EQ(m.count(key), r.count(key));
        }
    }
    EXPECT_EQ(Entries(m), Entries(r));
}

// The parsers' bulk filling: short and long runs (the two sorts, and the pairs held
// in place or spilled), keys in any order, repeated keys taking the value read last.
TEST(ParamMapContainer, BuilderLetsTheLastPairWin) {
    std::mt19937 random(11);
    for (std::size_t n : {0u, 1u, 2u, 5u, 16u, 17u, 40u, 1000u}) {
        // The builder holds views: the texts live until Finish, as a parsed body does.
        std::vector<std::string> texts;
        texts.reserve(2 * n);
        ParamMap::Builder builder;
        Reference r;
        for (std::size_t i = 0; i < n; ++i) {
            const std::string &key =
                texts.emplace_back("key" + std::to_string(random() % (n / 2 + 1)));
            const std::string &value = texts.emplace_back("v" + std::to_string(i));
            builder.Add(key, value);
            r[key] = value;
        }
        EXPECT_EQ(Entries(builder.Finish()), Entries(r)) << n << " pairs";
    }
}

TEST(ParamMapContainer, ParsedBodyKeepsTheLaterOfTwoEqualKeys) {
    ParamMap m = ovk::ParseBodyParams(R"({"b":"1","a":"2","b":"3"})");
    EXPECT_EQ(Entries(m), Entries(Reference{{"a", "2"}, {"b", "3"}}));
}

} // namespace
