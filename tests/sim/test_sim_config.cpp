// Where the simulated engine keeps its state and which generation it plays, read
// from an environment the test makes up and from a config file in a temporary
// state directory.
#include "sim/sim_config.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>

namespace ovk::test {
namespace {

// The returned lookup owns the map, and the pointers it hands out point into that copy, so they
// last no longer than the lookup. An absent name gives nullptr and a name mapped to "" gives an
// empty string, which lets a case tell unset from empty.
tpxsim::EnvLookup Env(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const char *name) -> const char * {
        auto it = values.find(name);
        return it != values.end() ? it->second.c_str() : nullptr;
    };
}

// An empty TPXSIM_STATE_DIR falls through to the next setting, and an empty HOME counts as none.
TEST(SimConfig, StateDirectoryComesFromTheFirstUsableSetting) {
    const struct {
        std::map<std::string, std::string> env;
        const char *dir; // nullptr: none found
    } cases[] = {
        {{{"TPXSIM_STATE_DIR", "/s"}, {"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}}, "/s"},
        {{{"TPXSIM_STATE_DIR", ""}, {"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}}, "/x/ovk-sim"},
        // A relative XDG_STATE_HOME is to be ignored.
        {{{"XDG_STATE_HOME", "rel"}, {"HOME", "/h"}}, "/h/.local/state/ovk-sim"},
        {{{"HOME", "/h"}}, "/h/.local/state/ovk-sim"},
        {{{"HOME", ""}}, nullptr},
        {{}, nullptr},
    };
    for (const auto &c : cases) {
        // Null rows must leave before the comparison below, since a std::string can't be compared
        // with a null pointer.
        if (c.dir == nullptr) {
            EXPECT_THROW(tpxsim::StateDirectory(Env(c.env)), std::runtime_error);
            continue;
        }
        EXPECT_EQ(tpxsim::StateDirectory(Env(c.env)), c.dir);
    }
}

// A set variable decides even when it is invalid: "three" beside a file saying 3 gives the default
// 2 and a warning.
TEST(SimConfig, GenerationFromTheVariableThenTheConfigFile) {
    TempDir dir;
    const std::string state = dir.path();
    const struct {
        const char *variable; // nullptr: unset
        const char *file;     // engine.json content, nullptr: no file
        unsigned generation;
        bool warns;
    } cases[] = {
        {nullptr, nullptr, 2, false},
        {"3", nullptr, 3, false},
        {"2", R"({"generation":3})", 2, false},
        {nullptr, R"({"generation":3})", 3, false},
        {nullptr, R"({"other":1})", 2, false},
        {"4", nullptr, 2, true},
        {"three", R"({"generation":3})", 2, true},
        {nullptr, R"({"generation":"3"})", 2, true},
        {nullptr, R"({"generation":4})", 2, true},
        {nullptr, "not json", 2, true},
        {nullptr, "[3]", 2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.variable ? c.variable : "-") + " / " + (c.file ? c.file : "-"));
        // The rows share one directory, so a file left by the previous row would be read by a row
        // that expects none.
        std::remove((state + "/engine.json").c_str());
        if (c.file != nullptr)
            WriteFile(state + "/engine.json", c.file);
        std::map<std::string, std::string> env = {{"TPXSIM_STATE_DIR", state}};
        if (c.variable != nullptr)
            env["TPXSIM_GENERATION"] = c.variable;
        std::string warning;
        EXPECT_EQ(tpxsim::ConfiguredGeneration(Env(env), warning), c.generation);
        EXPECT_EQ(!warning.empty(), c.warns) << warning;
    }
    EXPECT_EQ(tpxsim::VersionOfGeneration(2), 0x0302u);
    EXPECT_EQ(tpxsim::VersionOfGeneration(3), 0x0303u);
}

TEST(SimConfig, EnsureDirectoryMakesAncestorsPrivate) {
    TempDir dir;
    const std::string deep = dir.path() + "/a/b/c";
    tpxsim::EnsureDirectory(deep);
    tpxsim::EnsureDirectory(deep); // again: no error
    struct stat st {};
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
#ifndef _WIN32 // no mode bits there: the directory's ACL decides
    EXPECT_EQ(st.st_mode & 077, 0u);
#endif
    WriteFile(dir.path() + "/file", "x");
    EXPECT_THROW(tpxsim::EnsureDirectory(dir.path() + "/file/sub"), std::runtime_error);
}

} // namespace
} // namespace ovk::test
