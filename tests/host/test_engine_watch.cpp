#include "host/telemetry/engine_watch.h"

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

// A repeated health answer still forgets what the last load told; a different one is
// read for itself, also when it says the engine did not load.
TEST(EngineWatch, RepeatedHealthAnswersAreReadAlike) {
    EngineWatch watch;
    const std::string loaded = "{\"alive\":\"true\",\"success\":\"true\"}";
    const std::string failed = "{\"alive\":\"true\",\"success\":\"false\"}";
    for (int round = 0; round < 2; ++round) {
        watch.NoteAnswer(RequestRoute::Health, kApiNone, 200, loaded);
        EXPECT_TRUE(watch.Facts().loaded);
        watch.NoteAnswer(RequestRoute::Tpxdata, 11, 200, VersionAnswer("770"));
        watch.NoteAnswer(RequestRoute::Health, kApiNone, 200, loaded);
        EXPECT_TRUE(watch.Facts().loaded);
        EXPECT_FALSE(watch.Facts().version);
        watch.NoteAnswer(RequestRoute::Health, kApiNone, 200, failed);
        EXPECT_FALSE(watch.Facts().loaded);
        // Not the health object: nothing learnt, nothing forgotten.
        watch.NoteAnswer(RequestRoute::Tpxdata, 11, 200, VersionAnswer("770"));
        watch.NoteAnswer(RequestRoute::Health, kApiNone, 200, "{\"error\":\"x\"}");
        EXPECT_EQ(watch.Facts().version, "770");
    }
}

} // namespace
} // namespace ovkhost
