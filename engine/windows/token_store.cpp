// The token store on Windows: the same rules and promises as on Linux with the means of
// this platform. Directories are opened with a handle that refuses to be renamed or
// removed while the store works in them, and never through a reparse point (junction,
// symbolic link); names are compared by the file system itself, so "A.TOK" is "a.tok".
#include "engine/token_store.h"

#include "common/secret.h"
#include "engine/token_rules.h"
#include "platform/settings.h"
#include "platform/utf16.h"

#include <windows.h>

#include <bcrypt.h>

#include <climits>
#include <stdexcept>

namespace ovk {
namespace {

using namespace token_rules;

// A token is written under a name of this form first and then put in place.
constexpr const char *kTempPrefix = ".ovk-token~";
constexpr std::size_t kTempRandomChars = 6;
constexpr int kTempAttempts = 100;
// The walk through same-named directories stops where a path would pass this length,
// the limit of the extended paths below.
constexpr std::size_t kMaxPathChars = 32767;

std::wstring Wide(const std::string &text) {
    std::u16string wide = platform::Utf8ToUtf16(text);
    return std::wstring(wide.begin(), wide.end());
}

bool EndsWithSeparator(const std::wstring &path) {
    return !path.empty() && (path.back() == L'\\' || path.back() == L'/');
}

std::wstring Join(const std::wstring &directory, const std::wstring &name) {
    return EndsWithSeparator(directory) ? directory + name : directory + L'\\' + name;
}

class Handle {
public:
    Handle() noexcept = default;
    explicit Handle(HANDLE handle) noexcept
        : m_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~Handle() { Close(); }
    Handle(Handle &&other) noexcept : m_handle(other.m_handle) { other.m_handle = nullptr; }
    Handle &operator=(Handle &&other) noexcept {
        if (this != &other) {
            Close();
            m_handle = other.m_handle;
            other.m_handle = nullptr;
        }
        return *this;
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;

    HANDLE get() const noexcept { return m_handle; }
    explicit operator bool() const noexcept { return m_handle != nullptr; }
    // Closes now and answers whether that worked.
    bool Close() noexcept {
        HANDLE handle = m_handle;
        m_handle = nullptr;
        return !handle || CloseHandle(handle);
    }

private:
    HANDLE m_handle = nullptr;
};

bool IsMissingError(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

enum class EntryKind { kMissing, kFile, kDirectory, kOther };

// What path names, the entry itself: a reparse point is never looked through.
EntryKind KindOf(const std::wstring &path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return IsMissingError(GetLastError()) ? EntryKind::kMissing : EntryKind::kOther;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return EntryKind::kOther;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return EntryKind::kDirectory;
    return EntryKind::kFile;
}

// An open directory of the store: its path, and a handle that keeps it from being
// renamed or removed (no delete sharing) for as long as the store works in it.
struct StoreDirectory {
    std::wstring path;
    Handle handle;
    explicit operator bool() const { return static_cast<bool>(handle); }
};

enum class DirectoryState { kOpened, kMissing, kNotDirectory };

DirectoryState OpenStoreDirectory(const std::wstring &path, StoreDirectory &out) {
    // The entry itself first: a link is refused before anything is opened through it.
    if (KindOf(path) == EntryKind::kOther)
        Fail(kTokenCannotCreate);
    Handle handle(CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle) {
        if (IsMissingError(GetLastError()))
            return DirectoryState::kMissing;
        Fail(kTokenCannotCreate);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle.get(), &info))
        Fail(kTokenCannotCreate);
    // A junction or a directory link would let someone else decide where tokens go.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        Fail(kTokenCannotCreate);
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return DirectoryState::kNotDirectory;
    out.path = path;
    out.handle = std::move(handle);
    return DirectoryState::kOpened;
}

// The directory name in parent, created when asked for and missing. Without create, a
// directory that is missing, or an entry that is no directory, gives an empty one.
StoreDirectory OpenDirectoryIn(const std::wstring &parent, const std::wstring &name, bool create) {
    const std::wstring path = Join(parent, name);
    if (create && !CreateDirectoryW(path.c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS)
        CannotCreateDirectory();
    StoreDirectory directory;
    if (OpenStoreDirectory(path, directory) != DirectoryState::kOpened && create)
        CannotCreateDirectory();
    return directory;
}

// The install directory as an extended path ("\\?\C:\..."): below it every name is taken
// as it is spelt, so a trailing dot or blank is kept rather than dropped, and no two
// names of the store can come to mean one file.
std::wstring ExtendedInstallPath(const std::string &install) {
    const std::wstring path = Wide(install);
    DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        CannotCreateDirectory();
    std::wstring full(size, L'\0');
    size = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (size == 0 || size >= full.size())
        CannotCreateDirectory();
    full.resize(size);
    if (full.compare(0, 4, L"\\\\?\\") == 0)
        return full;
    if (full.compare(0, 2, L"\\\\") == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

StoreDirectory OpenTokenDirectory(const std::string &install, bool create) {
    if (create)
        CreateDirectories(install);
    return OpenDirectoryIn(ExtendedInstallPath(install), Wide(kTokenDirName), create);
}

// The directory of a domain below the token directory (the token directory itself for
// an empty domain); empty when it is missing and create is not asked for.
StoreDirectory OpenDomainDirectory(const StoreDirectory &tokens, const std::string &domain,
                                   bool create) {
    if (!tokens)
        return StoreDirectory();
    if (domain.empty()) {
        StoreDirectory same;
        if (OpenStoreDirectory(tokens.path, same) != DirectoryState::kOpened)
            Fail(kTokenCannotCreate);
        return same;
    }
    return OpenDirectoryIn(tokens.path, Wide(domain), create);
}

// True when name in directory is a file, or a directory of that name holds one by the
// same rule. Reparse points are never followed.
bool FileExistsIn(const std::wstring &directory, const std::wstring &name) {
    // compat: a same-named directory holding the name counts as the name taken; it is
    // searched in turn
    std::wstring at = directory;
    for (std::size_t length = name.size() + 1; length < kMaxPathChars; length += name.size() + 1) {
        at = Join(at, name);
        switch (KindOf(at)) {
        case EntryKind::kFile:
            return true;
        case EntryKind::kDirectory:
            continue;
        case EntryKind::kMissing:
        case EntryKind::kOther:
            return false;
        }
    }
    return false;
}

std::wstring TempName() {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[kTempRandomChars];
    if (!BCRYPT_SUCCESS(
            BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        Fail(kTokenCannotCreate);
    std::string name(kTempPrefix);
    for (unsigned char r : random)
        name += kChars[r % (sizeof kChars - 1)];
    return Wide(name);
}

// Owns a temporary token file in a directory until it is put in place; removes it on
// every path. Nobody else may open it while it is written (no sharing).
class TempTokenFile {
public:
    explicit TempTokenFile(const std::wstring &directory) : m_directory(directory) {
        for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
            m_path = Join(m_directory, TempName());
            m_file = Handle(CreateFileW(m_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
            if (m_file)
                return;
            if (GetLastError() != ERROR_FILE_EXISTS)
                break;
        }
        m_path.clear();
        Fail(kTokenCannotCreate);
    }
    ~TempTokenFile() {
        m_file.Close();
        if (!m_placed && !m_path.empty())
            DeleteFileW(m_path.c_str());
    }
    TempTokenFile(const TempTokenFile &) = delete;
    TempTokenFile &operator=(const TempTokenFile &) = delete;

    // The bytes reach the disk before the name is published.
    void Write(const uint8_t *bytes, std::size_t length) {
        std::size_t done = 0;
        while (done < length) {
            DWORD written = 0;
            if (!WriteFile(m_file.get(), bytes + done, static_cast<DWORD>(length - done), &written,
                           nullptr) ||
                written == 0)
                Fail(kTokenWriteFailed);
            done += written;
        }
        if (!FlushFileBuffers(m_file.get()) || !m_file.Close())
            Fail(kTokenWriteFailed);
    }

    // Publishes the file under target, refusing to replace anything there; the new
    // name is on disk when this returns.
    void PlaceAs(const std::wstring &target) {
        const std::wstring path = Join(m_directory, target);
        if (MoveFileExW(m_path.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
            m_placed = true;
            return;
        }
        DWORD error = GetLastError();
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
            // A directory of that name could never be opened as the file.
            if (KindOf(path) == EntryKind::kDirectory)
                Fail(kTokenCannotCreate);
            Fail(kTokenExists);
        }
        Fail(kTokenCannotCreate);
    }

private:
    std::wstring m_directory;
    std::wstring m_path;
    Handle m_file;
    bool m_placed = false;
};

void WriteTokenFile(const StoreDirectory &directory, const std::string &name, const uint8_t *bytes,
                    uint16_t length) {
    TempTokenFile temp(directory.path);
    // compat: the engine's bytes alone, no header: stored tokens are read back so
    temp.Write(bytes, length);
    temp.PlaceAs(Wide(name));
}

} // namespace

void CreateDirectories(const std::string &path) {
    std::wstring full = Wide(path);
    if (!EndsWithSeparator(full))
        full.push_back(L'\\');
    // Every prefix that ends before a separator is one directory, ancestors first; a
    // drive ("C:") or the root is there already.
    for (std::size_t at = full.find_first_of(L"\\/", 1); at != std::wstring::npos;
         at = full.find_first_of(L"\\/", at + 1)) {
        std::wstring dir = full.substr(0, at);
        if (dir.size() == 2 && dir[1] == L':')
            continue;
        if (CreateDirectoryW(dir.c_str(), nullptr))
            continue;
        if (GetLastError() == ERROR_ALREADY_EXISTS && KindOf(dir) == EntryKind::kDirectory)
            continue;
        CannotCreateDirectory();
    }
}

void SaveToken(const char *domain, const char *alternate, const std::string &name,
               const uint8_t *bytes, uint16_t length) {
    const std::vector<std::string> copies = CopyDirectories(domain, alternate, name);
    const std::wstring wideName = Wide(name);
    // Every copy is looked at before the first is written, so that a refused directory
    // or a taken name files nothing.
    const std::string install = platform::ReadInstallDirSetting();
    {
        StoreDirectory tokens = OpenTokenDirectory(install, false);
        for (const std::string &copy : copies) {
            StoreDirectory directory = OpenDomainDirectory(tokens, copy, false);
            if (directory && FileExistsIn(directory.path, wideName))
                Fail(kTokenExists);
        }
    }
    StoreDirectory tokens = OpenTokenDirectory(install, true);
    for (const std::string &copy : copies) {
        StoreDirectory directory = OpenDomainDirectory(tokens, copy, true);
        if (FileExistsIn(directory.path, wideName))
            Fail(kTokenExists);
        WriteTokenFile(directory, name, bytes, length);
    }
}

uint32_t LoadToken(const char *domain, const std::string &name, std::vector<uint8_t> &out) {
    Wipe(out);
    CheckFileName(name);
    const std::string domainText(domain ? domain : "");
    CheckDomain(domainText);
    StoreDirectory directory = OpenDomainDirectory(
        OpenTokenDirectory(platform::ReadInstallDirSetting(), false), domainText, false);
    const std::wstring wideName = Wide(name);
    if (!directory || !FileExistsIn(directory.path, wideName))
        Fail(kTokenNotFound);
    Handle file(CreateFileW(Join(directory.path, wideName).c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file)
        Fail(kTokenNotFound);
    BY_HANDLE_FILE_INFORMATION info;
    // The length travels as 32 bits; a directory or a link is not a token.
    if (!GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
        info.nFileSizeHigh != 0)
        Fail(kTokenNotFound);
    out.resize(info.nFileSizeLow);
    std::size_t done = 0;
    while (done < out.size()) {
        DWORD read = 0;
        if (!ReadFile(file.get(), out.data() + done, static_cast<DWORD>(out.size() - done), &read,
                      nullptr) ||
            read == 0) {
            Wipe(out);
            Fail(kTokenNotFound);
        }
        done += read;
    }
    return static_cast<uint32_t>(out.size());
}

} // namespace ovk
