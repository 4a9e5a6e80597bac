#include "engine/token_store.h"

#include "common/debug_log.h"
#include "common/secret.h"
#include "engine/token_rules.h"
#include "platform/settings.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ovk {
namespace {

using platform::UniqueFd;
using namespace token_rules;

// Tokens are credentials: only the owner may list or read them.
constexpr mode_t kTokenDirMode = 0700;
constexpr mode_t kTokenFileMode = 0600;

// A token is written under a name of this form first and then put in place. The ':'
// makes it a name that the name rule refuses, so no filing or loading can ever reach a
// file that is still being written (or one left behind by a crash).
constexpr const char *kTempPrefix = ".ovk-token:";
constexpr std::size_t kTempRandomChars = 6;
constexpr int kTempAttempts = 100;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

enum class DirectoryState { kOpened, kMissing, kNotDirectory };

// Opens name in parent as a directory of the store. A link is never followed, and a
// directory that is not the service user's own or that others may write to is refused:
// either would let someone else decide where tokens are written or what is loaded.
DirectoryState OpenStoreDirectory(int parent, const std::string &name, UniqueFd &out) {
    UniqueFd fd(openat(parent, name.c_str(), kDirectoryFlags));
    if (!fd) {
        // A link fails like a file here (ENOTDIR), so the entry itself tells which it is.
        struct stat st;
        if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return DirectoryState::kMissing;
            Fail(kTokenCannotCreate);
        }
        if (S_ISLNK(st.st_mode))
            Fail(kTokenCannotCreate);
        if (!S_ISDIR(st.st_mode))
            return DirectoryState::kNotDirectory;
        Fail(kTokenCannotCreate); // a directory that cannot be opened
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        Fail(kTokenCannotCreate);
    out = std::move(fd);
    return DirectoryState::kOpened;
}

// The directory name in parent, created when asked for and missing. Without create, a
// directory that is missing, or an entry that is no directory, gives an empty
// descriptor.
UniqueFd OpenDirectoryIn(int parent, const std::string &name, bool create) {
    bool created = false;
    if (create) {
        if (mkdirat(parent, name.c_str(), kTokenDirMode) == 0)
            created = true;
        else if (errno != EEXIST)
            CannotCreateDirectory();
    }
    UniqueFd fd;
    if (OpenStoreDirectory(parent, name, fd) != DirectoryState::kOpened) {
        if (create)
            CannotCreateDirectory();
        return fd;
    }
    // The mode must not depend on the umask of whoever runs the service.
    if (created && fchmod(fd.get(), kTokenDirMode) != 0)
        CannotCreateDirectory();
    return fd;
}

// The token directory, below the install directory. The install directory and its
// ancestors are reached by path (created as needed); from the token directory on,
// everything goes through descriptors.
UniqueFd OpenTokenDirectory(const std::string &install, bool create) {
    if (create)
        CreateDirectories(install);
    UniqueFd parent(open(install.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
        if (create)
            CannotCreateDirectory();
        return parent;
    }
    return OpenDirectoryIn(parent.get(), kTokenDirName, create);
}

// The directory of a domain below the token directory (the token directory itself for
// an empty domain); empty when it is missing and create is not asked for.
UniqueFd OpenDomainDirectory(const UniqueFd &tokens, const std::string &domain, bool create) {
    if (!tokens)
        return UniqueFd();
    if (domain.empty()) {
        UniqueFd same(fcntl(tokens.get(), F_DUPFD_CLOEXEC, 0));
        if (!same)
            Fail(kTokenCannotCreate);
        return same;
    }
    return OpenDirectoryIn(tokens.get(), domain, create);
}

// A random name of the temporary form, unlikely to be taken.
std::string TempName() {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[kTempRandomChars];
    std::size_t done = 0;
    while (done < sizeof random) {
        ssize_t n = getrandom(random + done, sizeof random - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            Fail(kTokenCannotCreate);
        done += static_cast<std::size_t>(n);
    }
    std::string name(kTempPrefix);
    for (unsigned char r : random)
        name += kChars[r % (sizeof kChars - 1)];
    return name;
}

// Owns a temporary token file in a directory until it is put in place; removes it on
// every path.
class TempTokenFile {
public:
    explicit TempTokenFile(int directory) : m_directory(directory) {
        for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
            m_name = TempName();
            m_fd.reset(openat(m_directory, m_name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              kTokenFileMode));
            if (m_fd)
                return;
            if (errno != EEXIST)
                break;
        }
        Fail(kTokenCannotCreate);
    }
    ~TempTokenFile() {
        m_fd.reset();
        if (!m_placed)
            unlinkat(m_directory, m_name.c_str(), 0);
    }
    TempTokenFile(const TempTokenFile &) = delete;
    TempTokenFile &operator=(const TempTokenFile &) = delete;

    // The bytes reach the disk before the name is published.
    void Write(const uint8_t *bytes, std::size_t length) {
        // The mode must not depend on the umask of whoever runs the service.
        if (fchmod(m_fd.get(), kTokenFileMode) != 0)
            Fail(kTokenCannotCreate);
        std::size_t done = 0;
        while (done < length) {
            ssize_t n = write(m_fd.get(), bytes + done, length - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                Fail(kTokenWriteFailed);
            done += static_cast<std::size_t>(n);
        }
        if (fsync(m_fd.get()) != 0)
            Fail(kTokenWriteFailed);
        if (m_fd.Close() != 0)
            Fail(kTokenWriteFailed);
    }

    // Publishes the file under target, refusing to replace anything there.
    void PlaceAs(const std::string &target) {
        const char *from = m_name.c_str();
        if (renameat2(m_directory, from, m_directory, target.c_str(), RENAME_NOREPLACE) == 0) {
            m_placed = true;
            return;
        }
        int err = errno;
        if (err == EINVAL || err == ENOSYS) {
            // A file system without the no-replace rename: a hard link refuses too, and
            // the temporary name is removed by the destructor.
            err = linkat(m_directory, from, m_directory, target.c_str(), 0) == 0 ? 0 : errno;
            if (err == 0)
                return;
        }
        if (err == EEXIST) {
            struct stat st;
            // A directory of that name could never be opened as the file.
            if (fstatat(m_directory, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode))
                Fail(kTokenCannotCreate);
            Fail(kTokenExists);
        }
        Fail(kTokenCannotCreate);
    }

private:
    int m_directory;
    std::string m_name;
    UniqueFd m_fd;
    bool m_placed = false;
};

// Makes the new directory entry durable. The token is in place whatever happens here,
// so a failure is reported in the log rather than as a failed filing.
void SyncDirectory(int directory) {
    if (fsync(directory) != 0)
        DebugLog(g_logEnabled.load(), "TpxReq", "token directory sync failed: %s\n",
                 std::strerror(errno));
}

void WriteTokenFile(int directory, const std::string &name, const uint8_t *bytes, uint16_t length) {
    TempTokenFile temp(directory);
    // compat: the engine's bytes alone, no header: stored tokens are read back so
    temp.Write(bytes, length);
    temp.PlaceAs(name);
    SyncDirectory(directory);
}

} // namespace

bool TokenFileExists(int directory, const std::string &name) {
    // The walk ends at the first entry that is neither a file nor a directory, or where
    // the path it stands for would pass the path limit.
    UniqueFd inner;
    int at = directory;
    // compat: a same-named directory holding the name counts as the name taken; it is
    // searched in turn
    for (std::size_t pathLength = name.size() + 1; pathLength < PATH_MAX;
         pathLength += name.size() + 1) {
        struct stat st;
        if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        if (S_ISREG(st.st_mode))
            return true;
        if (!S_ISDIR(st.st_mode))
            return false;
        UniqueFd next(openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return false;
        inner = std::move(next);
        at = inner.get();
    }
    return false;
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
        CannotCreateDirectory();
    }
}

void SaveToken(const char *domain, const char *alternate, const std::string &name,
               const uint8_t *bytes, uint16_t length) {
    const std::vector<std::string> copies = CopyDirectories(domain, alternate, name);
    // Every copy is looked at before the first is written, so that a refused directory
    // or a taken name files nothing.
    const std::string install = platform::ReadInstallDirSetting();
    {
        UniqueFd tokens = OpenTokenDirectory(install, false);
        for (const std::string &copy : copies) {
            UniqueFd directory = OpenDomainDirectory(tokens, copy, false);
            if (directory && TokenFileExists(directory.get(), name))
                Fail(kTokenExists);
        }
    }
    UniqueFd tokens = OpenTokenDirectory(install, true);
    for (const std::string &copy : copies) {
        UniqueFd directory = OpenDomainDirectory(tokens, copy, true);
        if (TokenFileExists(directory.get(), name))
            Fail(kTokenExists);
        WriteTokenFile(directory.get(), name, bytes, length);
    }
}

uint32_t LoadToken(const char *domain, const std::string &name, std::vector<uint8_t> &out) {
    Wipe(out);
    CheckFileName(name);
    const std::string domainText(domain ? domain : "");
    CheckDomain(domainText);
    UniqueFd directory = OpenDomainDirectory(
        OpenTokenDirectory(platform::ReadInstallDirSetting(), false), domainText, false);
    if (!directory || !TokenFileExists(directory.get(), name))
        Fail(kTokenNotFound);
    UniqueFd fd(openat(directory.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        Fail(kTokenNotFound);
    struct stat st;
    // The length travels as 32 bits; a directory is not a token.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > UINT32_MAX)
        Fail(kTokenNotFound);
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            Wipe(out);
            Fail(kTokenNotFound);
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<uint32_t>(out.size());
}

} // namespace ovk
