// The engine directory text as the loader uses it.
#include "rules/engine_files.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ovk::rules::FixInstallPath;

TEST(FixInstallPath, CleansTheDirectoryText) {
    EXPECT_EQ(FixInstallPath("C:\\Program Files (x86)\\Engine  ", 256),
              "C:\\Program Files\\Engine");
    EXPECT_EQ(FixInstallPath("/opt/engine/\t\r\n\f\v ", 256), "/opt/engine/");
    EXPECT_EQ(FixInstallPath("  /opt", 256), "  /opt");
    EXPECT_EQ(FixInstallPath("/abcdef", 4), "/abc");
    // The size counts wide characters: two-byte characters are not cut at half the size.
    std::string acute;
    for (int i = 0; i < 300; ++i)
        acute += "\xC3\xA9";
    EXPECT_EQ(FixInstallPath(acute, 256), acute.substr(0, 512));
    EXPECT_EQ(FixInstallPath("/\xF0\x9D\x84\x9E", 2), "/");
}

} // namespace
