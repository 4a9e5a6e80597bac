// File-system faults under the token store, through the built library: no space left,
// permission denied, a directory where a file should be and a file where a directory
// should be. Filing then answers "pluginRetCode" "13" with the engine's result and the
// token still in the body, leaves no partial or temporary file, and never touches a
// token filed before; loading answers "13" without calling the engine.
#include "plugin_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

namespace ovk::test {
namespace {

constexpr const char *kTokenHex = "00112233445566778899aabbccddeeff";
constexpr const char *kTokenBase64 = "ABEiM0RVZneImaq7zN3u/w==";
constexpr const char *kKept = "kept";
constexpr const char *kKeptBytes = "a token filed earlier";

std::string EndProvisioning(const std::string &name) {
    return R"({"appname":"x","sessionhandle":"1","expenctokenlen":"64","enctokenfilename":")" +
           name + "\"}";
}

std::string FilingFailed() {
    return std::string(R"({"b64EncToken":")") + kTokenBase64 +
           R"(","fnRetCode":"0","pluginRetCode":"13","success":"true"})";
}

std::string Filed() {
    return std::string(R"({"b64EncToken":")") + kTokenBase64 +
           R"(","fnRetCode":"0","pluginRetCode":"0","success":"true"})";
}

std::string GetOtp(const std::string &name) {
    return R"({"appname":"x","sessionhandle":"1","expotplen":"8","expenctokenlen":"16",)"
           R"("b64vendordata":"","enctokenfilename":")" +
           name + "\"}";
}

// Every path below root, directories marked with a trailing '/' (a link is listed as
// itself).
std::set<std::string> Tree(const std::string &root) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        out.insert(it->path().lexically_relative(root).string() +
                   (it->is_directory() && !it->is_symlink() ? "/" : ""));
    return out;
}

// Takes away, from the calling thread only, the capabilities that let root pass over
// file permissions, so that a permission test means for root what it means for
// anyone else. The plug-in's request runs on this same thread.
class FilePermissionsApply {
public:
    FilePermissionsApply() {
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        m_header.pid = 0;
        if (syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
        lowered[0].effective &=
            ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        m_active = syscall(SYS_capset, &m_header, lowered) == 0;
    }
    ~FilePermissionsApply() {
        if (m_active)
            syscall(SYS_capset, &m_header, m_saved);
    }
    FilePermissionsApply(const FilePermissionsApply &) = delete;
    FilePermissionsApply &operator=(const FilePermissionsApply &) = delete;

private:
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_saved[2]{};
    bool m_active = false;
};

// A file size limit for the calling process while it lives; going over it fails the
// write (EFBIG) instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = bytes;
        m_active = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit() {
        if (m_active)
            setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    bool active() const { return m_active; }

private:
    rlimit m_saved{};
    void (*m_handler)(int) = SIG_DFL;
    bool m_active = false;
};

class TokenStoreFaults : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        LoadEngine();
        sim->script("TPX_EndProvisioning", std::string(R"({"rc":0,"out":")") + kTokenHex + "\"}");
        std::filesystem::create_directories(TokenDir());
        // Owner-only whatever the umask, as the store makes it.
        std::filesystem::permissions(TokenDir(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        WriteFile(TokenDir() + "/" + kKept, kKeptBytes);
    }

    void TearDown() override {
        std::error_code ec;
        std::filesystem::permissions(TokenDir(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        PluginTest::TearDown();
    }

    // Ends session 1, which the same caller opens first, filing "tok".
    PluginResponse FileTok(const std::string &api = "3", const std::string &headers = "") {
        OpenSession(1, headers, "x");
        return host->Data(api, EndProvisioning("tok"), headers);
    }

    // Files "tok" (API 3, or 4 with an origin); the answer must be the filing failure
    // and the store exactly as before.
    void ExpectFilingFails(const std::string &api = "3", const std::string &headers = "") {
        const std::set<std::string> before = Tree(dir / "keystead");
        PluginResponse r = FileTok(api, headers);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, FilingFailed());
        EXPECT_EQ(Tree(dir / "keystead"), before) << "a partial or temporary file was left";
        EXPECT_EQ(ReadFile(TokenDir() + "/" + kKept), kKeptBytes);
    }

    // Loading name for a one-time password fails before the engine is asked.
    void ExpectLoadingFails(const std::string &name, const std::string &headers = "") {
        sim->reset();
        PluginResponse r = host->Data("15", GetOtp(name), headers);
        EXPECT_EQ(r.body, R"({"fnRetCode":"10","pluginRetCode":"13","success":"true"})");
        EXPECT_TRUE(sim->callsTo("TPX_GetOTP").empty()) << "the engine was asked anyway";
    }
};

TEST_F(TokenStoreFaults, FilingWorksWithoutAFault) {
    EXPECT_EQ(FileTok().body, Filed());
    EXPECT_EQ(ReadFile(TokenDir() + "/tok"), std::string("\x00\x11\x22\x33\x44\x55\x66\x77"
                                                         "\x88\x99\xaa\xbb\xcc\xdd\xee\xff",
                                                         16));
}

TEST_F(TokenStoreFaults, NoSpaceForTheWholeToken) {
    const std::set<std::string> before = Tree(dir / "keystead");
    PluginResponse r;
    {
        FileSizeLimit limit(5); // part of the 16 bytes fits, the rest does not
        ASSERT_TRUE(limit.active());
        r = FileTok();
    }
    EXPECT_EQ(r.body, FilingFailed());
    EXPECT_EQ(Tree(dir / "keystead"), before) << "a partial or temporary file was left";
    EXPECT_EQ(ReadFile(TokenDir() + "/" + kKept), kKeptBytes);
    // With room again the same name files, so the failure claimed nothing.
    EXPECT_EQ(FileTok().body, Filed());
}

// Runs check in a child process with its own mount namespace in which the install
// directory is a full tmpfs; the child's exit code is the answer (77: not possible here).
int InFullFileSystem(const std::string &installDir, const std::function<int()> &check) {
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", installDir.c_str(), "tmpfs", 0, "size=4k,nr_inodes=64,mode=0700") != 0)
            _exit(77);
        // Fill the one page the file system has.
        std::string filler(4096, 'f');
        FILE *f = std::fopen((installDir + "/filler").c_str(), "wb");
        if (!f)
            _exit(78);
        std::fwrite(filler.data(), 1, filler.size(), f);
        std::fclose(f);
        _exit(check());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return 99;
    return WEXITSTATUS(status);
}

TEST_F(TokenStoreFaults, NoSpaceLeftOnTheFileSystem) {
    const std::string install = dir / "keystead";
    const std::string tokens = TokenDir();
    int code = InFullFileSystem(install, [&] {
        std::filesystem::create_directories(tokens);
        WriteFile(tokens + "/" + kKept, "");
        const std::set<std::string> before = Tree(install);
        PluginResponse r = FileTok();
        if (r.body != FilingFailed()) {
            std::fprintf(stderr, "answer: %s\n", r.body.c_str());
            return 1;
        }
        if (Tree(install) != before)
            return 2;
        return 0;
    });
    if (code == 77)
        GTEST_SKIP() << "no private mount namespace for a tmpfs here";
    EXPECT_EQ(code, 0) << "1: wrong answer, 2: the store changed, other: the child failed";
}

TEST_F(TokenStoreFaults, PermissionDenied) {
    std::filesystem::permissions(
        TokenDir(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec,
        std::filesystem::perm_options::replace);
    {
        FilePermissionsApply apply;
        // access() would answer for root's full rights; a real attempt tells.
        int probe = open((TokenDir() + "/probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (probe >= 0) {
            close(probe);
            unlink((TokenDir() + "/probe").c_str());
            GTEST_SKIP() << "write access to the token directory cannot be taken away here";
        }
        ExpectFilingFails();
    }
    std::filesystem::permissions(TokenDir(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);

    // A token file that cannot be read is not handed to the engine.
    std::filesystem::permissions(TokenDir() + "/" + kKept, std::filesystem::perms::none);
    {
        FilePermissionsApply apply;
        ExpectLoadingFails(kKept);
    }
}

TEST_F(TokenStoreFaults, DirectoryWhereTheTokenFileShouldBe) {
    std::filesystem::create_directory(TokenDir() + "/tok");
    ExpectFilingFails();
    EXPECT_TRUE(std::filesystem::is_directory(TokenDir() + "/tok"));
    ExpectLoadingFails("tok");
}

TEST_F(TokenStoreFaults, FileWhereTheTokenDirectoryShouldBe) {
    std::filesystem::remove_all(TokenDir());
    WriteFile(TokenDir(), "not a directory");
    const std::set<std::string> before = Tree(dir / "keystead");
    PluginResponse r = FileTok();
    EXPECT_EQ(r.body, FilingFailed());
    EXPECT_EQ(Tree(dir / "keystead"), before);
    EXPECT_EQ(ReadFile(TokenDir()), "not a directory");
    ExpectLoadingFails("tok");
}

TEST_F(TokenStoreFaults, FileWhereTheOriginsDirectoryShouldBe) {
    // The origin https://bank.example names the directory https_bank.example.
    WriteFile(TokenDir() + "/https_bank.example", "not a directory");
    ExpectFilingFails("4", "Origin: https://bank.example\r\n");
    EXPECT_EQ(ReadFile(TokenDir() + "/https_bank.example"), "not a directory");
}

// A directory planted where the origin's directory belongs: a link to somewhere else,
// one that others may write to, or one of another user. Nothing is filed or loaded
// through it.
class PlantedOriginDirectory : public TokenStoreFaults {
protected:
    static constexpr const char *kBank = "Origin: https://bank.example\r\n";
    std::string Planted() const { return TokenDir() + "/https_bank.example"; }
    std::string Elsewhere() const { return dir / "elsewhere"; }

    void SetUp() override {
        TokenStoreFaults::SetUp();
        std::filesystem::create_directory(Elsewhere());
        WriteFile(Elsewhere() + "/planted", "planted");
    }
    void ExpectRefused() {
        sim->script("TPX_EndProvisioning", std::string(R"({"rc":0,"out":")") + kTokenHex + "\"}");
        ExpectFilingFails("3", kBank);
        ExpectFilingFails("4", kBank);
        ExpectLoadingFails("planted", kBank);
        EXPECT_EQ(Tree(Elsewhere()), std::set<std::string>{"planted"});
    }
};

TEST_F(PlantedOriginDirectory, LinkToAnotherDirectory) {
    ASSERT_EQ(symlink(Elsewhere().c_str(), Planted().c_str()), 0);
    ExpectRefused();
}

TEST_F(PlantedOriginDirectory, DirectoryOthersMayWriteTo) {
    std::filesystem::create_directory(Planted());
    WriteFile(Planted() + "/planted", "planted");
    for (auto perms : {std::filesystem::perms::group_write, std::filesystem::perms::others_write}) {
        std::filesystem::permissions(Planted(), std::filesystem::perms::owner_all | perms,
                                     std::filesystem::perm_options::replace);
        ExpectRefused();
    }
}

TEST_F(PlantedOriginDirectory, DirectoryOfAnotherUser) {
    std::filesystem::create_directory(Planted());
    std::filesystem::permissions(Planted(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    WriteFile(Planted() + "/planted", "planted");
    if (chown(Planted().c_str(), 65534, 65534) != 0)
        GTEST_SKIP() << "handing a directory to another user needs root";
    ExpectRefused();
}

} // namespace
} // namespace ovk::test
