#include "host/engine_watch.h"

#include <gtest/gtest.h>

#include <string>

namespace ovkhost {
namespace {

std::string VersionAnswer(const std::string &version) {
    return "{\"pluginRetCode\":\"0\",\"success\":\"true\",\"version\":\"" + version + "\"}";
}

// An answer seen before is not read again; what a health request forgets must still be
// learnt again from the same answer, and a different answer still replaces it.
TEST(EngineWatch, RepeatedVersionAnswersKeepTheFactsCurrent) {
    EngineWatch watch;
    const std::string health = "{\"alive\":\"true\",\"success\":\"true\"}";
    watch.NoteAnswer(RequestRoute::Health, kApiNone, 200, health);
    watch.NoteAnswer(RequestRoute::Tpxdata, 11, 200, VersionAnswer("770"));
    watch.NoteAnswer(RequestRoute::Tpxdata, 11, 200, VersionAnswer("770"));
    EXPECT_EQ(watch.Facts().version, "770");
    EXPECT_EQ(watch.Facts().generation, 770u & 0xff);

    watch.NoteAnswer(RequestRoute::Health, kApiNone, 200, health);
    EXPECT_FALSE(watch.Facts().version);
    watch.NoteAnswer(RequestRoute::Tpxdata, 11, 200, VersionAnswer("770"));
    EXPECT_EQ(watch.Facts().version, "770");

    watch.NoteAnswer(RequestRoute::Tpxdata, 11, 200, VersionAnswer("1025"));
    EXPECT_EQ(watch.Facts().version, "1025");
    EXPECT_EQ(watch.Facts().generation, 1025u & 0xff);
    // A failed answer leaves what was known.
    watch.NoteAnswer(RequestRoute::Tpxdata, 11, 200, "{\"pluginRetCode\":\"5\"}");
    EXPECT_EQ(watch.Facts().version, "1025");
}

} // namespace
} // namespace ovkhost
