// The Windows half of the token store: what NTFS names and reparse points change about
// the store's promises, through the store's own interface.
#include "engine/token_store.h"

#include "plugin_settings.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <windows.h>

#include <set>
#include <string>
#include <vector>

namespace ovk::test {
namespace {

const std::vector<uint8_t> kFirst{1, 2, 3};
const std::vector<uint8_t> kSecond{9, 8, 7, 6};

class WindowsTokenStore : public ::testing::Test {
protected:
    void SetUp() override {
        Json::Value settings(Json::objectValue);
        settings["InstallDir"] = dir.path() + "\\keystead\\";
        ApplyPluginSettings(dir / "settings.json", settings);
    }
    void TearDown() override { ClearPluginSettings(); }

    std::string Store() const { return dir.path() + "\\keystead\\OVK_tokens"; }
    static void Save(const char *domain, const std::string &name,
                     const std::vector<uint8_t> &bytes) {
        SaveToken(domain, nullptr, name, bytes.data(), static_cast<uint16_t>(bytes.size()));
    }
    static uint32_t SaveFails(const char *domain, const std::string &name) {
        try {
            Save(domain, name, kSecond);
        } catch (const TokenStoreError &e) {
            return e.code();
        }
        return 0;
    }
    static std::vector<uint8_t> Load(const char *domain, const std::string &name) {
        std::vector<uint8_t> out;
        LoadToken(domain, name, out);
        return out;
    }
    // The names in a directory of the store, as the file system lists them.
    std::set<std::string> Names(const std::string &directory) const {
        std::set<std::string> names;
        WIN32_FIND_DATAW found;
        const std::wstring pattern = LongPath(directory).native() + L"\\*";
        HANDLE search = FindFirstFileW(pattern.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE)
            return names;
        do {
            std::wstring name = found.cFileName;
            if (name != L"." && name != L"..")
                names.insert(std::filesystem::path(name).string());
        } while (FindNextFileW(search, &found));
        FindClose(search);
        return names;
    }

    TempDir dir;
};

TEST_F(WindowsTokenStore, NamesAreComparedAsTheFileSystemResolvesThem) {
    Save(nullptr, "a.tok", kFirst);
    // The same file to NTFS: taken, and found under either spelling.
    EXPECT_EQ(SaveFails(nullptr, "A.TOK"), kTokenExists);
    EXPECT_EQ(Load(nullptr, "A.TOK"), kFirst);
    EXPECT_EQ(Load(nullptr, "a.tok"), kFirst);
    EXPECT_EQ(Names(Store()), (std::set<std::string>{"a.tok"}));
}

TEST_F(WindowsTokenStore, AFiledTokenIsNeverReplaced) {
    Save("https_a.example_8443", "tok", kFirst);
    EXPECT_EQ(SaveFails("https_a.example_8443", "tok"), kTokenExists);
    EXPECT_EQ(Load("https_a.example_8443", "tok"), kFirst);
    // The per-origin directory is named as on Linux; no temporary file is left beside
    // the token.
    EXPECT_EQ(Names(Store()), (std::set<std::string>{"https_a.example_8443"}));
    EXPECT_EQ(Names(Store() + "\\https_a.example_8443"), (std::set<std::string>{"tok"}));
}

TEST_F(WindowsTokenStore, TrailingDotsAndBlanksAreKeptAsSpelt) {
    // Ordinary Windows paths drop them, which would make "tok." the file "tok".
    Save(nullptr, "tok", kFirst);
    Save(nullptr, "tok.", kSecond);
    Save(nullptr, "tok ", kSecond);
    EXPECT_EQ(Load(nullptr, "tok"), kFirst);
    EXPECT_EQ(Load(nullptr, "tok."), kSecond);
    EXPECT_EQ(Names(Store()), (std::set<std::string>{"tok", "tok.", "tok "}));
    Save("http_h%2F..%2F..", "o", kFirst);
    EXPECT_EQ(Load("http_h%2F..%2F..", "o"), kFirst);
    EXPECT_EQ(Names(Store() + "\\http_h%2F..%2F.."), (std::set<std::string>{"o"}));
}

TEST_F(WindowsTokenStore, ADirectoryIsNoToken) {
    Save("dom", "tok", kFirst);
    EXPECT_THROW(Load(nullptr, "dom"), TokenStoreError);
    // A directory of the token's name cannot be replaced by one, as on Linux.
    EXPECT_EQ(SaveFails(nullptr, "dom"), kTokenCannotCreate);
}

TEST_F(WindowsTokenStore, NoDirectoryIsFollowedThroughALink) {
    Save(nullptr, "first", kFirst);
    TempDir elsewhere;
    const std::wstring link = LongPath(Store() + "\\linked").native();
    const std::wstring target = LongPath(elsewhere.path()).native();
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY |
                                 SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        GTEST_SKIP() << "no directory link can be made here (error " << GetLastError() << ")";
    // Wine answers success and makes nothing: only a real Windows machine shows this.
    if (GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "the link was reported made but is not there";
    EXPECT_EQ(SaveFails("linked", "tok"), kTokenCannotCreate);
    EXPECT_THROW(Load("linked", "tok"), TokenStoreError);
    EXPECT_TRUE(Names(elsewhere.path()).empty());
    RemoveDirectoryW(link.c_str());
}

} // namespace
} // namespace ovk::test
