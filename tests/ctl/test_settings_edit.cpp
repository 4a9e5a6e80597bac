#include "ctl/settings_edit.h"

#include "ctl/settings_text.h"
#include "rules/settings_file.h"
#include "rules/settings_members.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace ovkctl {
namespace {

using ovk::test::ReadFile;
using ovk::test::TempDir;
using ovk::test::WriteFile;

using List = std::vector<std::string>;

// What the host would read from text.
std::optional<List> HostReads(const std::string &text) {
    auto file = ovk::rules::ParseSettingsText("settings.json", text);
    auto member = ovk::rules::MemberStrings(file, ovk::rules::kAllowedOriginsSetting, "origins");
    EXPECT_TRUE(member.error.empty()) << member.error << "\n" << text;
    return member.values;
}

TEST(SettingsText, SetsTheMemberInTheFilesOwnStyleAndKeepsEverythingElse) {
    struct Case {
        const char *name;
        const char *before;
        List origins;
        const char *after;
        bool added;
    };
    const Case cases[] = {
        {"compact",
         R"({"FILELOCALE":"/x/","AllowedOrigins":["a://x"],"OvkPluginLogLevel":1})",
         {"a://x", "b://y"},
         R"({"FILELOCALE":"/x/","AllowedOrigins":["a://x","b://y"],"OvkPluginLogLevel":1})",
         false},
        {"one line with blanks",
         R"({"FILELOCALE": "/x/", "AllowedOrigins": ["a://x"]})",
         {"a://x", "b://y"},
         R"({"FILELOCALE": "/x/", "AllowedOrigins": ["a://x", "b://y"]})",
         false},
        {"pretty, inline array between members",
         "{\n    \"FILELOCALE\": \"/x/\",\n    \"AllowedOrigins\": [\"a://x\"],\n"
         "    \"OvkPluginLogLevel\": 1\n}\n",
         {"a://x", "b://y"},
         "{\n    \"FILELOCALE\": \"/x/\",\n    \"AllowedOrigins\": [\n        \"a://x\",\n"
         "        \"b://y\"\n    ],\n    \"OvkPluginLogLevel\": 1\n}\n",
         false},
        {"pretty, multi-line array keeps its own indents",
         "{\n  \"AllowedOrigins\": [\n      \"a://x\",\n      \"b://y\"\n  ],\n  \"X\": 2\n}",
         {"b://y"},
         "{\n  \"AllowedOrigins\": [\n      \"b://y\"\n  ],\n  \"X\": 2\n}",
         false},
        {"tabs",
         "{\n\t\"X\": true,\n\t\"AllowedOrigins\": []\n}",
         {"a://x", "b://y"},
         "{\n\t\"X\": true,\n\t\"AllowedOrigins\": [\n\t\t\"a://x\",\n\t\t\"b://y\"\n\t]\n}",
         false},
        {"CRLF",
         "{\r\n  \"AllowedOrigins\": [\r\n    \"a://x\"\r\n  ]\r\n}\r\n",
         {"a://x", "b://y"},
         "{\r\n  \"AllowedOrigins\": [\r\n    \"a://x\",\r\n    \"b://y\"\r\n  ]\r\n}\r\n",
         false},
        {"to empty",
         "{\n    \"AllowedOrigins\": [\n        \"a://x\"\n    ]\n}",
         {},
         "{\n    \"AllowedOrigins\": []\n}",
         false},
        {"nested objects' members of that name are left alone",
         R"({"A": {"AllowedOrigins": ["n://1"]}, "AllowedOrigins": ["a://x"], )"
         R"("B": [{"AllowedOrigins": []}]})",
         {"c://z"},
         R"({"A": {"AllowedOrigins": ["n://1"]}, "AllowedOrigins": ["c://z"], )"
         R"("B": [{"AllowedOrigins": []}]})",
         false},
        {"escapes: quotes, braces and backslashes in strings, an escaped name",
         R"({"Pw": "a\"}, \"AllowedOrigins\": [\\", "Allowed\u004frigins": ["a://x"]})",
         {"b://y"},
         R"({"Pw": "a\"}, \"AllowedOrigins\": [\\", "Allowed\u004frigins": ["b://y"]})",
         false},
        {"comments and a trailing comma",
         "{\n    // where the engine is\n    \"FILELOCALE\": \"/x/\", /* [\"AllowedOrigins\"] */\n"
         "    \"AllowedOrigins\": [\"a://x\",],\n}",
         {"b://y"},
         "{\n    // where the engine is\n    \"FILELOCALE\": \"/x/\", /* [\"AllowedOrigins\"] */\n"
         "    \"AllowedOrigins\": [\n        \"b://y\"\n    ],\n}",
         false},
        {"missing, pretty: added after the last member, same indent",
         "{\n   \"FILELOCALE\": \"/x/\",\n   \"N\": {\"AllowedOrigins\": []}\n}\n",
         {"a://x"},
         "{\n   \"FILELOCALE\": \"/x/\",\n   \"N\": {\"AllowedOrigins\": []},\n"
         "   \"AllowedOrigins\": [\n      \"a://x\"\n   ]\n}\n",
         true},
        {"missing, after a trailing comma",
         "{\n  \"X\": 1,\n}",
         {"a://x"},
         "{\n  \"X\": 1,\n  \"AllowedOrigins\": [\n    \"a://x\"\n  ]\n}",
         true},
        {"missing, compact",
         R"({"X":1,"Y":"}"})",
         {"a://x", "b://y"},
         R"({"X":1,"Y":"}","AllowedOrigins":["a://x","b://y"]})",
         true},
        {"missing, one line",
         R"({"X": 1})",
         {"a://x"},
         R"({"X": 1, "AllowedOrigins": ["a://x"]})",
         true},
        {"missing, empty object", "{}", {"a://x"}, R"({"AllowedOrigins": ["a://x"]})", true},
        {"missing, empty object over lines",
         "{\n}\n",
         {"a://x"},
         "{\n    \"AllowedOrigins\": [\n        \"a://x\"\n    ]\n}\n",
         true},
        {"a line comment ended by a lone CR hides no member",
         "{ // ovk settings\r\"FILELOCALE\": \"/x/\", \"AccessTokenPassword\": \"pw\"\n}\n",
         {"a://x"},
         "{ // ovk settings\r\"FILELOCALE\": \"/x/\", \"AccessTokenPassword\": \"pw\", "
         "\"AllowedOrigins\": [\"a://x\"]\n}\n",
         true},
        {"missing, object with only comments keeps them",
         "{\n  // \"AllowedOrigins\": [\"https://old.example\"]\n  /* kept */\n}\n",
         {"a://x"},
         "{\n    \"AllowedOrigins\": [\n        \"a://x\"\n    ]\n  // \"AllowedOrigins\": "
         "[\"https://old.example\"]\n  /* kept */\n}\n",
         true},
        {"byte order mark and text after the object",
         "\xEF\xBB\xBF{\"AllowedOrigins\": []}\n\n",
         {"a://x"},
         "\xEF\xBB\xBF{\"AllowedOrigins\": [\"a://x\"]}\n\n",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto edit =
            SetStringArrayMember(c.before, ovk::rules::kAllowedOriginsSetting, c.origins, error);
        ASSERT_TRUE(edit) << error;
        EXPECT_EQ(edit->text, c.after);
        EXPECT_EQ(edit->added, c.added);
        EXPECT_EQ(HostReads(edit->text), c.origins);
    }
}

TEST(SettingsText, StringsNeedingEscapesAreWrittenSoTheyReadBack) {
    List origins = {"q\"uote", "back\\slash", "ctl\x01"};
    std::string error;
    auto edit = SetStringArrayMember("{}", ovk::rules::kAllowedOriginsSetting, origins, error);
    ASSERT_TRUE(edit) << error;
    EXPECT_EQ(HostReads(edit->text), origins);
}

TEST(SettingsText, RefusesTheMemberTwiceAndTextItCannotFollow) {
    const char *cases[] = {
        R"({"AllowedOrigins": ["a://x"], "AllowedOrigins": []})",
        R"([{"AllowedOrigins": []}])",
        R"({"AllowedOrigins": ["a://x")",
        R"({"X": "unterminated)",
        "{ /* no end ",
        "",
    };
    for (const char *text : cases) {
        std::string error;
        EXPECT_FALSE(
            SetStringArrayMember(text, ovk::rules::kAllowedOriginsSetting, {"b://y"}, error))
            << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST(SettingsText, CutTextsAreRefusedOrEditedWithoutReadingPastTheirEnd) {
    const std::string text =
        "\xEF\xBB\xBF{\n  // c\n  \"A\": [1, {\"b\": \"x\\\"\\u00e9\\ud83d\\ude00\"}], /* d */\n"
        "  \"AllowedOrigins\": [\"a://x\",],\n  \"C\": null,\n}\n";
    std::string error;
    ASSERT_TRUE(SetStringArrayMember(text, ovk::rules::kAllowedOriginsSetting, {"b://y"}, error))
        << error;
    for (std::size_t length = 0; length < text.size(); ++length) {
        // A copy of its own, so that a read past the cut is a read past the allocation.
        std::string cut = text.substr(0, length);
        auto edit = SetStringArrayMember(cut, ovk::rules::kAllowedOriginsSetting, {"b://y"}, error);
        if (edit) {
            EXPECT_GE(edit->text.size(), cut.size()) << length;
        }
    }
}

TEST(SettingsText, AnythingButTheListChangedIsNamed) {
    struct Case {
        const char *before;
        const char *after;
        const char *named; // empty: nothing else changed
    };
    // Members are compared by value, so a lost comment or new layout does not count, nor does the
    // list itself. Changed, removed and added members are all named: in the fourth case A has
    // another value and B is new. A result that cannot be read is reported as such.
    const Case cases[] = {
        {R"({"A": 1, "AllowedOrigins": ["x://a"]})", R"({"A": 1, "AllowedOrigins": []})", ""},
        {"{\"A\": 1 // c\n}", R"({"A": 1, "AllowedOrigins": ["x://a"]})", ""},
        {R"({"FILELOCALE": "/x/", "Pw": "s"})", R"({"AllowedOrigins": ["x://a"]})",
         "\"FILELOCALE\", \"Pw\""},
        {R"({"A": [1, 2]})", R"({"A": [1], "B": null})", "\"A\", \"B\""},
        {R"({"A": 1})", R"({"A": )", "does not read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.before);
        std::string changed = ChangedBesidesOrigins(c.before, c.after);
        // Needs its own branch, since searching for an empty string succeeds in every text and
        // would let a wrong report pass.
        if (*c.named == '\0')
            EXPECT_EQ(changed, "");
        else
            EXPECT_NE(changed.find(c.named), std::string::npos) << changed;
    }
}

TEST(SettingsText, NewFileHoldsOnlyTheMember) {
    EXPECT_EQ(NewObjectWithMember(ovk::rules::kAllowedOriginsSetting, {"https://bank.example"}),
              "{\"AllowedOrigins\": [\"https://bank.example\"]}\n");
}

// Gives each test a directory of its own, with the settings file not yet created, and wraps the
// read and the write in one call.
class SettingsFileEdit : public ::testing::Test {
protected:
    // Runs a whole edit as one step and returns the report of what was done. On failure the
    // returned text is only a marker, and the reason is in error. The snapshot ends with this call
    // and so does its lock, which is why tests that need something to happen between read and
    // write make the two calls themselves.
    std::string Write(const std::vector<std::string> &origins, SettingsEditError &error) {
        auto snapshot = ReadSettingsForEdit(m_path, error);
        if (!snapshot)
            return "read failed";
        auto written = WriteAllowedOrigins(*snapshot, origins, error);
        return written ? written->done : "write failed";
    }
    // Every name in the directory: no temporary file may be left behind.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(m_dir.path()))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Must stay declared before m_path, whose initializer uses it; members are initialized in
    // order of declaration.
    TempDir m_dir;
    std::string m_path = m_dir / "settings.json";
};

TEST_F(SettingsFileEdit, EditKeepsModeAndOwnerAndLeavesNoTemporaryFile) {
    WriteFile(m_path, "{\n    \"FILELOCALE\": \"/x/\"\n}\n");
    // Set explicitly after the file is written, so that the umask of the test run has no influence
    // on the expected mode.
    ASSERT_EQ(chmod(m_path.c_str(), 0640), 0);
    bool root = geteuid() == 0;
    // Only root may give a file to another user, so ownership is checked just in that case. The
    // ids differ from root's own, so a new file that simply kept its creator's ids would be
    // noticed.
    if (root) {
        ASSERT_EQ(chown(m_path.c_str(), 4242, 4343), 0);
    }
    SettingsEditError error;
    EXPECT_EQ(Write({"https://bank.example"}, error), "added \"AllowedOrigins\" to " + m_path)
        << error.message;
    EXPECT_EQ(ReadFile(m_path), "{\n    \"FILELOCALE\": \"/x/\",\n    \"AllowedOrigins\": [\n"
                                "        \"https://bank.example\"\n    ]\n}\n");
    struct stat st {};
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions together with setuid, setgid and
    // sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_EQ(st.st_gid, 4343u);
    }
    EXPECT_EQ(Names(), std::vector<std::string>{"settings.json"});
}

// A file that does not exist is no error for the read step: it still yields a snapshot, and the
// write then creates the file with the fixed mode for new settings and a different report.
TEST_F(SettingsFileEdit, MissingFileIsCreatedPrivate) {
    SettingsEditError error;
    EXPECT_EQ(Write({"https://bank.example"}, error),
              "created " + m_path + " with \"AllowedOrigins\"")
        << error.message;
    EXPECT_EQ(ReadFile(m_path), "{\"AllowedOrigins\": [\"https://bank.example\"]}\n");
    struct stat st {};
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, kNewSettingsMode);
    EXPECT_EQ(Names(), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFileEdit, UnusableContentIsRefusedWithItsProblemAndLeftAlone) {
    struct Case {
        const char *text;
        const char *named; // in the message
    };
    const Case cases[] = {
        {"{\"AllowedOrigins\": [\"a://x\"", "not valid JSON"},
        {"[\"https://bank.example\"]", "does not hold a JSON object"},
        {"{\"AllowedOrigins\": \"https://bank.example\"}", "must be an array"},
        {"{\"AllowedOrigins\": [\"https://bank.example\", 7]}", "not a string"},
        {"{\"AllowedOrigins\": [], \"AllowedOrigins\": [\"a://x\"]}", "twice"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        WriteFile(m_path, c.text);
        SettingsEditError error;
        Write({"https://bank.example"}, error);
        // The flag separates content that cannot be used from trouble with the file itself; the
        // link, concurrent change and missing directory tests expect it set.
        EXPECT_FALSE(error.io);
        EXPECT_NE(error.message.find(c.named), std::string::npos) << error.message;
        // Refused content must stay byte for byte, so that the operator can repair it by hand.
        EXPECT_EQ(ReadFile(m_path), c.text);
        EXPECT_EQ(Names(), std::vector<std::string>{"settings.json"});
    }
}

// Replacing a linked name would affect more than one path: a symbolic link could turn into a
// regular file, and other hard links could keep the old content. Both kinds are therefore refused,
// and the file behind them has to stay unchanged.
TEST_F(SettingsFileEdit, LinksAreRefused) {
    std::string real = m_dir / "real.json";
    const std::string text = "{\"AllowedOrigins\": []}";
    WriteFile(real, text);
    struct Case {
        const char *name;
        // symlink and link share this signature, existing path first and new name second, so one
        // loop serves both.
        int (*make)(const char *, const char *);
        const char *named;
    };
    const Case cases[] = {{"symbolic", symlink, "symbolic link"}, {"hard", link, "hard links"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both calls fail if the name exists, so the link of the previous round has to go. This
        // removes the symbolic link, not its target, and does nothing in the first round.
        std::filesystem::remove(m_path);
        ASSERT_EQ(c.make(real.c_str(), m_path.c_str()), 0);
        SettingsEditError error;
        Write({"https://bank.example"}, error);
        EXPECT_TRUE(error.io);
        EXPECT_NE(error.message.find(c.named), std::string::npos) << error.message;
        EXPECT_EQ(ReadFile(real), text);
    }
}

TEST_F(SettingsFileEdit, ChangeByHandAfterTheSnapshotIsNotOverwritten) {
    WriteFile(m_path, "{\"AllowedOrigins\": []}\n");
    SettingsEditError error;
    auto snapshot = ReadSettingsForEdit(m_path, error);
    ASSERT_TRUE(snapshot) << error.message;
    const std::string byHand = "{\"AllowedOrigins\": [\"https://other.example\"]}\n";
    // This succeeds while the snapshot is alive, so its lock does not hold back a writer that
    // ignores it. The write step has to notice the new content itself, or the origin added by hand
    // would be lost.
    WriteFile(m_path, byHand);
    EXPECT_FALSE(WriteAllowedOrigins(*snapshot, {"https://bank.example"}, error));
    EXPECT_TRUE(error.io);
    EXPECT_NE(error.message.find("changed while ovkctl edited it"), std::string::npos)
        << error.message;
    EXPECT_EQ(ReadFile(m_path), byHand);
    EXPECT_EQ(Names(), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsFileEdit, ConcurrentEditsWaitForEachOtherAndBothLast) {
    WriteFile(m_path, "{\"AllowedOrigins\": []}\n");
    SettingsEditError error;
    // Taken before the second thread starts, so that this edit is certain to hold the lock first.
    auto first = ReadSettingsForEdit(m_path, error);
    ASSERT_TRUE(first) << error.message;
    // The second edit reads only once the first is in place, so it adds to that list.
    std::string second;
    std::thread other([&] {
        // The thread has its own error because the outer one is in use by the main thread at the
        // same time. The shared string second is read only after join.
        SettingsEditError otherError;
        auto snapshot = ReadSettingsForEdit(m_path, otherError);
        if (!snapshot) {
            second = otherError.message;
            return;
        }
        // The member may be absent, in which case the edit starts from an empty list.
        List origins = snapshot->origins.value_or(List{});
        origins.push_back("https://second.example");
        auto written = WriteAllowedOrigins(*snapshot, origins, otherError);
        second = written ? "written" : otherError.message;
    });
    // Gives the other thread time to reach its read and wait there. If it is slower, it reads
    // later and still finds the first edit, so a slow machine cannot make the test fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Not an ASSERT: returning here with the thread not yet joined would end the whole test
    // program.
    EXPECT_TRUE(WriteAllowedOrigins(*first, {"https://first.example"}, error)) << error.message;
    // Has to come before join, since the other thread waits for this lock and join would wait for
    // that thread.
    first.reset(); // the lock goes with the snapshot
    other.join();
    EXPECT_EQ(second, "written");
    // Both origins in this order show that the second edit started from the result of the first
    // and did not overwrite it.
    EXPECT_EQ(HostReads(ReadFile(m_path)),
              (List{"https://first.example", "https://second.example"}));
}

TEST_F(SettingsFileEdit, MissingDirectoryIsAnIoError) {
    // Only a missing file is created; a missing directory is reported with its name and not made.
    m_path = m_dir / "no-such-dir/settings.json";
    SettingsEditError error;
    Write({"https://bank.example"}, error);
    EXPECT_TRUE(error.io);
    EXPECT_NE(error.message.find("no-such-dir"), std::string::npos) << error.message;
}

} // namespace
} // namespace ovkctl
