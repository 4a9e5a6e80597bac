#include "engine/token_store.h"

#include "common/debug_log.h"
#include "platform/settings.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <stdexcept>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovk {
namespace {

// Tokens are credentials: only the owner may list or read them.
constexpr mode_t kTokenDirMode = 0700;

// A token is written under this name first and then put in place. The ':' makes it a
// name that the name rule refuses, so no filing or loading can ever reach a file that
// is still being written (or one left behind by a crash).
constexpr const char *kTempTemplate = ".ovk-token:XXXXXX";

[[noreturn]] void Fail(uint32_t code) { throw CPluginException(code); }

// One path component, never "." or ".."; the separators of either platform and the
// drive colon are refused so that names stay valid wherever the store lives. A NUL
// would cut the text short of what was checked.
bool IsSingleComponent(const std::string &text) {
    if (text == "." || text == "..")
        return false;
    return text.find_first_of(std::string("\\/:\0", 4)) == std::string::npos;
}

void CheckFileName(const std::string &name) {
    if (name.empty() || !IsSingleComponent(name))
        Fail(kTokenBadName);
}

void CheckDomain(const std::string &domain) {
    if (domain.size() > kMaxTokenDomainChars || !IsSingleComponent(domain))
        Fail(kTokenBadName);
}

void CheckAlternateDomain(const std::string &alternate) {
    static const std::regex pattern("[A-Za-z0-9_.-]+");
    if (alternate.size() > kMaxTokenDomainChars || !std::regex_match(alternate, pattern))
        Fail(kTokenBadName);
    CheckDomain(alternate);
}

std::string Join(const std::string &directory, const std::string &name) {
    return directory + "/" + name;
}

// Owns a temporary token file until it is put in place; removes it on every path.
class TempTokenFile {
public:
    explicit TempTokenFile(const std::string &directory) : m_path(Join(directory, kTempTemplate)) {
        m_fd = mkostemp(m_path.data(), O_CLOEXEC);
        if (m_fd < 0)
            Fail(kTokenCannotCreate);
    }
    ~TempTokenFile() {
        if (m_fd >= 0)
            close(m_fd);
        if (!m_placed)
            unlink(m_path.c_str());
    }
    TempTokenFile(const TempTokenFile &) = delete;
    TempTokenFile &operator=(const TempTokenFile &) = delete;

    // The bytes reach the disk before the name is published.
    void Write(const uint8_t *bytes, std::size_t length) {
        std::size_t done = 0;
        while (done < length) {
            ssize_t n = write(m_fd, bytes + done, length - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                Fail(kTokenWriteFailed);
            done += static_cast<std::size_t>(n);
        }
        if (fsync(m_fd) != 0)
            Fail(kTokenWriteFailed);
        int fd = m_fd;
        m_fd = -1;
        if (close(fd) != 0)
            Fail(kTokenWriteFailed);
    }

    // Publishes the file under target, refusing to replace anything there.
    void PlaceAs(const std::string &target) {
        if (renameat2(AT_FDCWD, m_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            m_placed = true;
            return;
        }
        int err = errno;
        if (err == EINVAL || err == ENOSYS) {
            // A file system without the no-replace rename: a hard link refuses too, and
            // the temporary name is removed by the destructor.
            err = link(m_path.c_str(), target.c_str()) == 0 ? 0 : errno;
            if (err == 0)
                return;
        }
        if (err == EEXIST) {
            struct stat st;
            // A directory of that name could never be opened as the file.
            if (lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                Fail(kTokenCannotCreate);
            Fail(kTokenExists);
        }
        Fail(kTokenCannotCreate);
    }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_placed = false;
};

// Makes the new directory entry durable. The token is in place whatever happens here,
// so a failure is reported in the log rather than as a failed filing.
void SyncDirectory(const std::string &directory) {
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int err = 0;
    if (fd < 0 || fsync(fd) != 0)
        err = errno;
    if (fd >= 0)
        close(fd);
    if (err != 0)
        DebugLog(g_logEnabled.load(), "TpxReq", "token directory sync failed: %s\n",
                 std::strerror(err));
}

void WriteTokenFile(const std::string &directory, const std::string &name, const uint8_t *bytes,
                    uint16_t length) {
    TempTokenFile temp(directory);
    temp.Write(bytes, length);
    temp.PlaceAs(Join(directory, name));
    SyncDirectory(directory);
}

// Checks the target directory, creates it and files one copy.
void FileCopy(const std::string &directory, const std::string &name, const uint8_t *bytes,
              uint16_t length) {
    if (TokenFileExists(directory, name))
        Fail(kTokenExists);
    CreateDirectories(directory);
    WriteTokenFile(directory, name, bytes, length);
}

} // namespace

CPluginException::CPluginException(uint32_t code) : m_code(code) {
    std::snprintf(m_text, sizeof m_text, "token store error %" PRIu32, code);
}

std::string TokenDirectory() { return platform::ReadInstallDirSetting() + kTokenDirName; }

bool TokenFileExists(const std::string &directory, const std::string &name) {
    // A directory named like the file is searched for the same name in turn; the path
    // grows each round, so the walk ends at the first missing entry or at the path limit.
    std::string path = Join(directory, name);
    for (;;) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            return false;
        if (S_ISREG(st.st_mode))
            return true;
        if (!S_ISDIR(st.st_mode))
            return false;
        path = Join(path, name);
    }
}

void CreateDirectories(const std::string &path) {
    std::string full = path;
    if (full.empty() || full.back() != '/')
        full.push_back('/');
    // Every prefix that ends before a '/' is one directory, ancestors first.
    for (std::size_t at = full.find('/', 1); at != std::string::npos; at = full.find('/', at + 1)) {
        std::string dir = full.substr(0, at);
        if (mkdir(dir.c_str(), kTokenDirMode) == 0)
            continue;
        struct stat st;
        if (errno == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        throw std::runtime_error(kCreateDirectoryFailed);
    }
}

void SaveToken(const char *domain, const char *alternate, const std::string &name,
               const uint8_t *bytes, uint16_t length) {
    CheckFileName(name);
    const std::string tokenDir = TokenDirectory();
    if (!domain) {
        // An alternate domain means nothing without a domain.
        FileCopy(tokenDir, name, bytes, length);
        return;
    }
    std::string domainText(domain);
    CheckDomain(domainText);
    FileCopy(domainText.empty() ? tokenDir : Join(tokenDir, domainText), name, bytes, length);
    if (!alternate)
        return;
    std::string alternateText(alternate);
    CheckAlternateDomain(alternateText);
    FileCopy(Join(tokenDir, alternateText), name, bytes, length);
}

uint32_t LoadToken(const std::string &name, std::vector<uint8_t> &out) {
    WipeTokenBytes(out);
    CheckFileName(name);
    const std::string tokenDir = TokenDirectory();
    if (!TokenFileExists(tokenDir, name))
        Fail(kTokenNotFound);
    int fd = open(Join(tokenDir, name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        Fail(kTokenNotFound);
    struct stat st;
    // The length travels as 32 bits; a directory is not a token.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
        close(fd);
        Fail(kTokenNotFound);
    }
    try {
        out.resize(static_cast<std::size_t>(st.st_size));
    } catch (...) {
        close(fd);
        throw;
    }
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            WipeTokenBytes(out);
            Fail(kTokenNotFound);
        }
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    return static_cast<uint32_t>(out.size());
}

void WipeTokenBytes(std::vector<uint8_t> &bytes) noexcept {
    if (!bytes.empty())
        explicit_bzero(bytes.data(), bytes.size());
    bytes.clear();
}

} // namespace ovk
