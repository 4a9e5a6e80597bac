// The token store on its own: name rules, filing that never replaces or leaves a
// partial file, access modes, directories that are links or not the service's own, and
// many threads filing one name at once.
#include "engine/token_store.h"

#include "engine_op_test.h"
#include "platform/unique_fd.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ovk::test {
namespace {

std::vector<uint8_t> Bytes(const std::string &text) {
    return {text.begin(), text.end()};
}
std::string Text(const std::vector<uint8_t> &bytes) {
    return {bytes.begin(), bytes.end()};
}

// The mask 07777 keeps the set-id and sticky bits along with the permissions, so comparing with
// 0700 also fails on an extra special bit. If stat() fails, the zeroed struct makes the result 0.
mode_t Mode(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The store's code, or 0 when the call succeeded; other exceptions fail the test.
template <typename F> uint32_t CodeOf(F &&f) {
    try {
        f();
        return 0;
    } catch (const TokenStoreError &e) {
        return e.code();
    }
}

// Files the text of a token and turns the outcome into a code. The length is cast to 16 bits, so a
// text of 65536 bytes or more would be filed shortened; tests of large tokens must stay at or
// below 65535.
uint32_t Save(const char *domain, const char *alternate, const std::string &name,
              const std::string &token) {
    auto bytes = Bytes(token);
    return CodeOf([&] {
        SaveToken(domain, alternate, name, bytes.data(), static_cast<uint16_t>(bytes.size()));
    });
}

uint32_t LoadCode(const char *domain, const std::string &name) {
    std::vector<uint8_t> out;
    return CodeOf([&] { LoadToken(domain, name, out); });
}

// Gives each test its own install directory by writing a settings file and pointing OVK_SETTINGS
// at it. The fixture itself does not create the install or token directory, so a test that plants
// something there before the first successful save must create the directories first.
class TokenStore : public ::testing::Test {
protected:
    void SetUp() override {
        // InstallDir() goes into the JSON unescaped, so it must hold no quotes or backslashes. As
        // SetUp() runs after construction, the virtual call reaches the override of a derived
        // fixture.
        WriteFile(dir / "settings.json", "{\"InstallDir\":\"" + InstallDir() + "\"}");
        setenv("OVK_SETTINGS", (dir / "settings.json").c_str(), 1);
    }
    // The environment belongs to the whole process, so the variable must not stay behind for later
    // tests.
    void TearDown() override { unsetenv("OVK_SETTINGS"); }

    // Overrides must keep the trailing slash, because Store() appends "OVK_tokens" directly.
    virtual std::string InstallDir() const { return dir / "keystead/"; }
    std::string Store() const { return InstallDir() + "OVK_tokens"; }
    // Reads from the token directory itself, without a domain. The error of a missing token is not
    // caught here, so use this only where the token must exist and CodeOf() or LoadCode() where a
    // failure is expected.
    std::string Load(const std::string &name) {
        std::vector<uint8_t> out;
        uint32_t n = LoadToken(name, out);
        EXPECT_EQ(n, out.size());
        return Text(out);
    }

    TempDir dir;
};

TEST_F(TokenStore, NamesThatAreNotOneComponentAreRefusedBeforeAnythingIsTouched) {
    // The last name needs its explicit length of 3: built from the bare literal it would end at
    // the zero byte and become "a", which is an acceptable name.
    const std::string refused[] = {
        "", ".", "..", "a/b", "../x", "/etc/passwd", "a\\b", "c:d", "x/", std::string("a\0b", 3)};
    for (const std::string &name : refused) {
        EXPECT_EQ(Save(nullptr, nullptr, name, "tok"), kTokenBadName) << name;
        EXPECT_EQ(Save("dom", nullptr, name, "tok"), kTokenBadName) << name;
        std::vector<uint8_t> out;
        EXPECT_EQ(CodeOf([&] { LoadToken(name, out); }), kTokenBadName) << name;
    }
    // The empty string is absent from this list because as a domain it stands for the token
    // directory. The last entry is one character over the limit of 127.
    const std::string refusedDomains[] = {".",    "..",   "a/b", "../x",
                                          "/etc", "a\\b", "c:d", std::string(128, 'd')};
    for (const std::string &domain : refusedDomains)
        EXPECT_EQ(Save(domain.c_str(), nullptr, "n", "tok"), kTokenBadName) << domain;
    // Not even the install directory may appear, which shows that the names are checked before any
    // directory is created.
    EXPECT_EQ(Tree(dir.path()), std::set<std::string>{"settings.json"});
}

TEST_F(TokenStore, OrdinaryNamesRoundTrip) {
    // Dots are refused only where they make up the whole of "." or ".."; three dots, a leading dot
    // and dots in the middle are ordinary names. Each token contains its own name, so a mix-up
    // between files would show.
    const std::string names[] = {".hidden",    "...", "a..b",
                                 "with blank", "x",   std::string(127, 'n')};
    for (const std::string &name : names) {
        ASSERT_EQ(Save(nullptr, nullptr, name, "token " + name), 0u) << name;
        EXPECT_EQ(Load(name), "token " + name);
    }
}

TEST_F(TokenStore, ExistingNameIsNeverReplaced) {
    ASSERT_EQ(Save(nullptr, nullptr, "t", "first"), 0u);
    EXPECT_EQ(Save(nullptr, nullptr, "t", "second"), kTokenExists);
    EXPECT_EQ(Load("t"), "first");

    ASSERT_EQ(Save("https_a.example_8443", nullptr, "t", "in domain"), 0u);
    EXPECT_EQ(Save("https_a.example_8443", nullptr, "t", "again"), kTokenExists);
    EXPECT_EQ(ReadFile(Store() + "/https_a.example_8443/t"), "in domain");
    // The empty domain is the token directory itself.
    EXPECT_EQ(Save("", nullptr, "t", "third"), kTokenExists);
    EXPECT_EQ(Load("t"), "first");
    // Comparing the whole tree also catches leftovers of the three refused saves, such as a
    // temporary file.
    EXPECT_EQ(Tree(Store()),
              (std::set<std::string>{"t", "https_a.example_8443", "https_a.example_8443/t"}));
}

TEST_F(TokenStore, DomainLimitIs127Characters) {
    const std::string at(127, 'd'), over(128, 'd');
    EXPECT_EQ(Save(at.c_str(), nullptr, "n", "tok"), 0u);
    EXPECT_EQ(ReadFile(Store() + "/" + at + "/n"), "tok");
    EXPECT_EQ(Save(over.c_str(), nullptr, "n", "tok"), kTokenBadName);
    EXPECT_FALSE(FileExists(Store() + "/" + over));
}

TEST_F(TokenStore, AlternateDomainRules) {
    // With the empty domain, an accepted alternate receives a second copy beside the one in the
    // token directory. The alternate is held to a stricter rule than a token name: "with blank" is
    // fine as a name but refused here.
    struct {
        std::string alternate;
        uint32_t code;
    } cases[] = {{std::string(127, 'a'), 0},
                 {"Az09_.-", 0},
                 {std::string(128, 'a'), kTokenBadName},
                 {"with blank", kTokenBadName},
                 {"", kTokenBadName},
                 {".", kTokenBadName},
                 {"..", kTokenBadName},
                 {"a/b", kTokenBadName},
                 {"c:d", kTokenBadName}};
    int round = 0;
    for (const auto &c : cases) {
        // A fresh name for each case keeps an earlier copy from turning the answer into
        // kTokenExists.
        std::string name = "n" + std::to_string(round++);
        EXPECT_EQ(Save("", c.alternate.c_str(), name, "tok"), c.code) << c.alternate;
        if (c.code == 0) {
            EXPECT_EQ(Load(name), "tok");
            EXPECT_EQ(ReadFile(Store() + "/" + c.alternate + "/" + name), "tok");
        } else {
            // A refused alternate domain is found before the first copy is written.
            EXPECT_EQ(LoadCode(nullptr, name), kTokenNotFound) << c.alternate;
        }
    }
    // Two accepted cases leave two copies each, plus the two alternate directories: six entries.
    // The seven refused cases leave none, not even a directory.
    EXPECT_EQ(Tree(Store()),
              (std::set<std::string>{"n0", "n1", std::string(127, 'a'),
                                     std::string(127, 'a') + "/n0", "Az09_.-", "Az09_.-/n1"}));
}

TEST_F(TokenStore, NameTakenUnderTheAlternateDomainFilesNoCopy) {
    ASSERT_EQ(Save("alt", nullptr, "n", "earlier"), 0u);
    // Filing in two places is all or nothing: the name is free in the token directory, yet the
    // clash under "alt" must keep the token out of there too.
    EXPECT_EQ(Save("", "alt", "n", "tok"), kTokenExists);
    EXPECT_EQ(LoadCode(nullptr, "n"), kTokenNotFound);
    EXPECT_EQ(ReadFile(Store() + "/alt/n"), "earlier");
}

TEST_F(TokenStore, AlternateWithoutDomainIsIgnored) {
    // A null domain and an empty one differ here: both file in the token directory, but only the
    // empty one makes the alternate count.
    ASSERT_EQ(Save(nullptr, "alt", "n", "tok"), 0u);
    EXPECT_EQ(Tree(Store()), std::set<std::string>{"n"});
}

TEST_F(TokenStore, LoadFindsOnlyTheDirectoryOfTheDomainAsked) {
    ASSERT_EQ(Save("https_a.example", nullptr, "t", "a's"), 0u);
    ASSERT_EQ(Save("https_b.example", nullptr, "t", "b's"), 0u);
    ASSERT_EQ(Save(nullptr, nullptr, "t", "local"), 0u);
    std::vector<uint8_t> out;
    EXPECT_EQ(LoadToken("https_a.example", "t", out), 3u);
    EXPECT_EQ(Text(out), "a's");
    // The same vector is reused on purpose: each load must replace its contents, not append to
    // them.
    LoadToken("https_b.example", "t", out);
    EXPECT_EQ(Text(out), "b's");
    LoadToken("", "t", out);
    EXPECT_EQ(Text(out), "local");
    EXPECT_EQ(LoadCode("https_c.example", "t"), kTokenNotFound);
    for (const char *domain : {".", "..", "a/b", "c:d"})
        EXPECT_EQ(LoadCode(domain, "t"), kTokenBadName) << domain;
    EXPECT_EQ(LoadCode(std::string(128, 'd').c_str(), "t"), kTokenBadName);
}

// A null origin passes through as null, while an empty one is refused. This differs from the
// domain argument of SaveToken(), where "" selects the token directory, so an empty origin cannot
// end up there.
TEST_F(TokenStore, OriginThatCannotNameADirectoryIsRefused) {
    EXPECT_EQ(OriginDomain(nullptr), nullptr);
    const char *usable = "https_bank.example";
    // Both sides are const char pointers, so this compares addresses: a usable origin is handed
    // back as the very pointer passed in, not as a copy.
    EXPECT_EQ(OriginDomain(usable), usable);
    const std::string over(128, 'o');
    for (const char *origin : {"", ":", ".", "..", over.c_str()})
        EXPECT_EQ(CodeOf([&] { OriginDomain(origin); }), kTokenBadName) << origin;
}

TEST_F(TokenStore, LoadFindsOnlyTheTokenDirectory) {
    std::vector<uint8_t> out;
    EXPECT_EQ(CodeOf([&] { LoadToken("absent", out); }), kTokenNotFound);
    ASSERT_EQ(Save("dom", nullptr, "only-in-domain", "tok"), 0u);
    EXPECT_EQ(CodeOf([&] { LoadToken("only-in-domain", out); }), kTokenNotFound);
    // A symbolic link is not a token file.
    ASSERT_EQ(symlink((dir / "settings.json").c_str(), (Store() + "/link").c_str()), 0);
    EXPECT_EQ(CodeOf([&] { LoadToken("link", out); }), kTokenNotFound);
}

TEST_F(TokenStore, EmptyFileLoadsAsLengthZero) {
    CreateDirectories(Store());
    WriteFile(Store() + "/empty", "");
    // Starting with three bytes proves that loading an empty file clears the vector.
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_EQ(LoadToken("empty", out), 0u);
    EXPECT_TRUE(out.empty());
}

TEST_F(TokenStore, BinaryTokenKeepsEveryByte) {
    // 65535 is the largest length the 16-bit parameter can carry. As 7 is odd, i * 7 modulo 256
    // runs through every byte value, zero included, in each stretch of 256 bytes.
    std::vector<uint8_t> token(65535);
    for (std::size_t i = 0; i < token.size(); ++i)
        token[i] = static_cast<uint8_t>(i * 7);
    SaveToken(nullptr, nullptr, "big", token.data(), static_cast<uint16_t>(token.size()));
    std::vector<uint8_t> out;
    EXPECT_EQ(LoadToken("big", out), 65535u);
    EXPECT_EQ(out, token);
}

TEST_F(TokenStore, DirectoryNamedLikeTheFile) {
    CreateDirectories(Store() + "/d");
    // Nothing of that name inside: the directory itself cannot become the file.
    EXPECT_EQ(Save(nullptr, nullptr, "d", "tok"), kTokenCannotCreate);
    // Holding a file of the same name counts as present.
    WriteFile(Store() + "/d/d", "inner");
    EXPECT_EQ(Save(nullptr, nullptr, "d", "tok"), kTokenExists);
    platform::UniqueFd store(open(Store().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(store);
    EXPECT_TRUE(TokenFileExists(store.get(), "d"));
    std::vector<uint8_t> out;
    EXPECT_EQ(CodeOf([&] { LoadToken("d", out); }), kTokenNotFound);
    // A link named like the file is not searched, whatever it points to.
    CreateDirectories(Store() + "/x");
    WriteFile(Store() + "/x/l", "inner");
    // The relative target is resolved from the directory holding the link, so "l" points to the
    // directory x, which does contain a file named "l". Following the link would therefore find a
    // match.
    ASSERT_EQ(symlink("x", (Store() + "/l").c_str()), 0);
    EXPECT_FALSE(TokenFileExists(store.get(), "l"));
    // Although TokenFileExists() does not count the link, the entry itself occupies the name, so
    // the save still answers kTokenExists and the file behind the link stays as it was.
    EXPECT_EQ(Save(nullptr, nullptr, "l", "tok"), kTokenExists);
    EXPECT_EQ(ReadFile(Store() + "/x/l"), "inner");
}

// A directory of the store that someone else could have put there or can write to.
class PlantedDirectory : public TokenStore {
protected:
    // The store exists before the test body runs, so a test can plant entries in it. The file
    // "planted" gives loads something real to find if a link were followed.
    void SetUp() override {
        TokenStore::SetUp();
        CreateDirectories(Store());
        CreateDirectories(Elsewhere());
        WriteFile(Elsewhere() + "/planted", "planted");
    }
    std::string Elsewhere() const { return dir / "elsewhere"; }
    // Nothing was filed anywhere: neither in the store nor where a link points.
    void ExpectNothingFiled(const std::set<std::string> &store) {
        // Both trees are compared because a write through a link would leave the store unchanged
        // and show up only in the other directory.
        EXPECT_EQ(Tree(Store()), store);
        EXPECT_EQ(Tree(Elsewhere()), std::set<std::string>{"planted"});
    }
};

TEST_F(PlantedDirectory, LinkAsDomainDirectoryIsNeverFollowed) {
    ASSERT_EQ(symlink(Elsewhere().c_str(), (Store() + "/dom").c_str()), 0);
    EXPECT_EQ(Save("dom", nullptr, "n", "tok"), kTokenCannotCreate);
    // Nor as the alternate: the first copy is not written either.
    EXPECT_EQ(Save("", "dom", "n", "tok"), kTokenCannotCreate);
    ExpectNothingFiled({"dom"});
    // The target does hold "planted", so kTokenCannotCreate rather than kTokenNotFound shows that
    // the directory is refused before the file is looked up. Loading uses the same code as saving
    // for this.
    EXPECT_EQ(LoadCode("dom", "planted"), kTokenCannotCreate);
}

TEST_F(PlantedDirectory, LinkAsTokenDirectoryIsNeverFollowed) {
    // SetUp() has already created the directory, and symlink() fails on an existing path.
    std::filesystem::remove_all(Store());
    ASSERT_EQ(symlink(Elsewhere().c_str(), Store().c_str()), 0);
    EXPECT_EQ(Save(nullptr, nullptr, "n", "tok"), kTokenCannotCreate);
    EXPECT_EQ(Save("dom", nullptr, "n", "tok"), kTokenCannotCreate);
    EXPECT_EQ(Tree(Elsewhere()), std::set<std::string>{"planted"});
    EXPECT_EQ(LoadCode(nullptr, "planted"), kTokenCannotCreate);
}

TEST_F(PlantedDirectory, DirectoryOthersMayWriteIsRefused) {
    for (const std::string &writable : {Store() + "/dom", Store() + "/alt"}) {
        CreateDirectories(writable);
        WriteFile(writable + "/planted", "planted");
    }
    // One directory gets only the group bit and the other only the bit for others, so each is
    // shown to be enough for refusal on its own.
    std::filesystem::permissions(Store() + "/dom", std::filesystem::perms::group_write,
                                 std::filesystem::perm_options::add);
    std::filesystem::permissions(Store() + "/alt", std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::add);
    EXPECT_EQ(Save("dom", nullptr, "n", "tok"), kTokenCannotCreate);
    EXPECT_EQ(Save("", "alt", "n", "tok"), kTokenCannotCreate);
    EXPECT_EQ(LoadCode("dom", "planted"), kTokenCannotCreate);
    EXPECT_EQ(LoadCode("alt", "planted"), kTokenCannotCreate);
    ExpectNothingFiled({"dom", "dom/planted", "alt", "alt/planted"});
    // The token directory itself is held to the same rule.
    std::filesystem::permissions(Store(), std::filesystem::perms::group_write,
                                 std::filesystem::perm_options::add);
    EXPECT_EQ(Save(nullptr, nullptr, "n", "tok"), kTokenCannotCreate);
    EXPECT_EQ(LoadCode("", "n"), kTokenCannotCreate);
}

TEST_F(PlantedDirectory, DirectoryOfAnotherUserIsRefused) {
    CreateDirectories(Store() + "/dom");
    // When this succeeds the test has the right to write into the directory anyway, so the
    // refusals below come from the ownership check and not from a failed system call.
    if (chown((Store() + "/dom").c_str(), 65534, 65534) != 0)
        GTEST_SKIP() << "handing a directory to another user needs root";
    EXPECT_EQ(Save("dom", nullptr, "n", "tok"), kTokenCannotCreate);
    EXPECT_EQ(Save("", "dom", "n", "tok"), kTokenCannotCreate);
    EXPECT_EQ(LoadCode("dom", "n"), kTokenCannotCreate);
    ExpectNothingFiled({"dom"});
}

TEST_F(TokenStore, DomainDirectoryThatIsAFileFailsToCreate) {
    ASSERT_EQ(Save(nullptr, nullptr, "shared", "tok"), 0u);
    auto bytes = Bytes("tok");
    // CodeOf() is not used because the expected failure carries no store code. A TokenStoreError
    // fails the test in the first handler, and only another runtime_error with this exact text
    // passes.
    try {
        SaveToken("shared", nullptr, "n", bytes.data(), 3);
        FAIL() << "filed into a file";
    } catch (const TokenStoreError &e) {
        FAIL() << "code " << e.code();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Failed to create directory");
    }
    EXPECT_EQ(Load("shared"), "tok");
}

class TokenStoreDeep : public TokenStore {
protected:
    std::string InstallDir() const override { return dir / "a/b/keystead/"; }
};

TEST_F(TokenStoreDeep, MissingAncestorsAreCreatedOwnerOnly) {
    // The umask is process-wide and is put back before the first assertion, since a failing ASSERT
    // returns at once. With a umask of 077, directories requested as 0777 would still come out as
    // 0700 and hide the mistake.
    mode_t saved = umask(0); // the modes must come from the store, not the umask
    uint32_t code = Save("dom", nullptr, "n", "tok");
    umask(saved);
    ASSERT_EQ(code, 0u);
    for (const std::string &d : {dir / "a", dir / "a/b", InstallDir(), Store(), Store() + "/dom"})
        EXPECT_EQ(Mode(d), 0700u) << d;
    EXPECT_EQ(Mode(Store() + "/dom/n"), 0600u);
    EXPECT_EQ(ReadFile(Store() + "/dom/n"), "tok");
}

TEST_F(TokenStore, SixteenThreadsFilingOneNameLeaveOneCompleteToken) {
    constexpr int kThreads = 16;
    constexpr int kRounds = 20;
    constexpr std::size_t kTokenBytes = 4096;
    // Creating the directory beforehand limits the race to the file name.
    CreateDirectories(Store());
    for (int round = 0; round < kRounds; ++round) {
        std::string name = "race" + std::to_string(round);
        std::atomic<int> ready{0};
        // The starting value is not 0, so a thread that stored no result cannot pass for a winner.
        // Each thread writes only its own element, which needs no lock.
        std::vector<uint32_t> codes(kThreads, 99);
        std::vector<std::vector<uint8_t>> tokens(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // Each thread fills its token with one letter of its own, from 'A' for thread 0 to 'P'
            // for thread 15, so a file mixed from two writers would match no token.
            tokens[t].assign(kTokenBytes, static_cast<uint8_t>('A' + t));
            // t is copied because the loop goes on changing it. The other variables may be
            // captured by reference since all threads are joined before the round ends.
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                // Spinning until all 16 threads have arrived releases them nearly together, which
                // makes the saves overlap.
                while (ready.load() < kThreads) {
                }
                codes[t] = CodeOf(
                    [&] { SaveToken(nullptr, nullptr, name, tokens[t].data(), kTokenBytes); });
            });
        }
        for (auto &th : threads)
            th.join();
        int winners = 0;
        int winner = -1;
        for (int t = 0; t < kThreads; ++t) {
            if (codes[t] == 0) {
                ++winners;
                winner = t;
            } else {
                EXPECT_EQ(codes[t], kTokenExists) << name << " thread " << t;
            }
        }
        // This must stop the test rather than merely record a failure: without a winner the index
        // below would be -1.
        ASSERT_EQ(winners, 1) << name;
        EXPECT_EQ(ReadFile(Store() + "/" + name), Text(tokens[winner])) << name;
    }
    // Only the filed names: no temporary file survives.
    EXPECT_EQ(Tree(Store()).size(), static_cast<std::size_t>(kRounds));
}

// Runs SaveToken in a child whose file size limit lets only part of the token reach
// the disk; answers the store's code.
uint32_t SaveWithFileSizeLimit(const std::string &name, const std::vector<uint8_t> &token,
                               rlim_t limit) {
    // The lowered limit and the ignored signal stay in the child. It leaves through _exit() so
    // that the test program's exit handlers do not run twice. The exit status holds 8 bits, so
    // store codes must stay below 256 and apart from 101 and 102, which mark a failed setrlimit()
    // and an unexpected exception.
    pid_t pid = fork();
    if (pid == 0) {
        // By default SIGXFSZ ends the process, and the store would get no chance to clean up and
        // report.
        std::signal(SIGXFSZ, SIG_IGN); // write() then fails with EFBIG
        struct rlimit rl {};
        getrlimit(RLIMIT_FSIZE, &rl);
        rl.rlim_cur = limit;
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
            _exit(101);
        try {
            SaveToken(nullptr, nullptr, name, token.data(), static_cast<uint16_t>(token.size()));
            _exit(0);
        } catch (const TokenStoreError &e) {
            _exit(static_cast<int>(e.code()));
        } catch (...) {
            _exit(102);
        }
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    return static_cast<uint32_t>(WEXITSTATUS(status));
}

TEST_F(TokenStore, WriteFailingHalfWayLeavesTheNameFree) {
    CreateDirectories(Store());
    std::vector<uint8_t> token(1000, 0x5A);
    // With 1000 bytes to write and a limit of 100, the write fails after part of the token is
    // already on disk.
    EXPECT_EQ(SaveWithFileSizeLimit("cut", token, 100), kTokenWriteFailed);
    EXPECT_TRUE(Tree(Store()).empty()) << "a partial or temporary file was left";
    std::vector<uint8_t> out;
    EXPECT_EQ(CodeOf([&] { LoadToken("cut", out); }), kTokenNotFound);

    // A different fill byte and the same length make any remains of the first attempt visible in
    // the comparison.
    std::vector<uint8_t> retry(1000, 0x33);
    SaveToken(nullptr, nullptr, "cut", retry.data(), static_cast<uint16_t>(retry.size()));
    EXPECT_EQ(LoadToken("cut", out), 1000u);
    EXPECT_EQ(out, retry);
}

} // namespace
} // namespace ovk::test
