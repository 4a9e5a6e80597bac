#include "platform/settings.h"

#include <windows.h>

#include <cwchar>
#include <vector>

namespace ovk::platform {
namespace {

constexpr const wchar_t *kKeyName = L"Software\\Quorvan\\Services\\OVK";
// The engine directory value's buffer, terminator included.
constexpr DWORD kMaxFileLocaleBytes = 256;
// The other strings are short; refuse to read anything absurd.
constexpr DWORD kMaxStringBytes = 64 * 1024;

// The configuration key, opened for reading (KEY_READ) in the native view; closed on
// every path.
class ConfigurationKey {
public:
    ConfigurationKey() {
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKeyName, 0, KEY_READ, &m_key) != ERROR_SUCCESS)
            m_key = nullptr;
    }
    ~ConfigurationKey() {
        if (m_key)
            RegCloseKey(m_key);
    }
    ConfigurationKey(const ConfigurationKey &) = delete;
    ConfigurationKey &operator=(const ConfigurationKey &) = delete;

    explicit operator bool() const { return m_key != nullptr; }
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

std::string ToUtf8(const wchar_t *text, std::size_t length) {
    if (length == 0)
        return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr,
                                nullptr);
    if (n <= 0)
        return std::string();
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr,
                        nullptr);
    return out;
}

// The characters of a string value up to its first NUL, never beyond the bytes read.
std::string StringValueText(const std::vector<wchar_t> &buffer, DWORD bytes) {
    std::size_t chars = bytes / sizeof(wchar_t);
    std::size_t length = 0;
    while (length < chars && buffer[length] != L'\0')
        ++length;
    return ToUtf8(buffer.data(), length);
}

enum class ValueState { kRead, kMissing, kUnreadable };

// A string value of at most maxBytes bytes: REG_SZ, or REG_EXPAND_SZ when expandable
// (used as written, nothing expanded).
ValueState ReadStringValue(const ConfigurationKey &key, const wchar_t *name, DWORD maxBytes,
                           bool expandable, std::string &out) {
    std::vector<wchar_t> buffer(maxBytes / sizeof(wchar_t) + 1, L'\0');
    DWORD type = 0;
    DWORD bytes = maxBytes;
    LONG rc = RegQueryValueExW(key.get(), name, nullptr, &type,
                               reinterpret_cast<BYTE *>(buffer.data()), &bytes);
    if (rc == ERROR_FILE_NOT_FOUND)
        return ValueState::kMissing;
    if (rc != ERROR_SUCCESS)
        return ValueState::kUnreadable;
    if (type != REG_SZ && !(expandable && type == REG_EXPAND_SZ))
        return ValueState::kUnreadable;
    out = StringValueText(buffer, bytes);
    return ValueState::kRead;
}

} // namespace

std::string SettingsPath() {
    return "HKEY_LOCAL_MACHINE\\Software\\Quorvan\\Services\\OVK";
}

std::optional<std::string> ReadFileLocale() {
    ConfigurationKey key;
    std::string text;
    if (!key ||
        ReadStringValue(key, L"FILELOCALE", kMaxFileLocaleBytes, true, text) != ValueState::kRead)
        return std::nullopt;
    return text;
}

std::optional<int32_t> ReadLogLevelSetting() {
    ConfigurationKey key;
    if (!key)
        return std::nullopt;
    // Four bytes whatever the value's type; a longer value fails the read.
    int32_t level = 0;
    DWORD bytes = sizeof level;
    if (RegQueryValueExW(key.get(), L"OvkPluginLogLevel", nullptr, nullptr,
                         reinterpret_cast<BYTE *>(&level), &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    return level;
}

std::optional<std::string> ReadAccessTokenPassword() {
    ConfigurationKey key;
    if (!key)
        return std::string(kDefaultAccessTokenPassword);
    std::string text;
    switch (ReadStringValue(key, L"AccessTokenPassword", kMaxStringBytes, false, text)) {
    case ValueState::kRead:
        return text;
    case ValueState::kMissing:
        return std::string(kDefaultAccessTokenPassword);
    case ValueState::kUnreadable:
        break;
    }
    // A mistyped password must not fall back to the well-known default.
    return std::nullopt;
}

std::string ReadInstallDirSetting() {
    ConfigurationKey key;
    std::string dir;
    if (!key ||
        ReadStringValue(key, L"InstallDir", kMaxStringBytes, false, dir) != ValueState::kRead ||
        dir.empty())
        dir = kDefaultInstallDir;
    if (dir.back() != '\\' && dir.back() != '/')
        dir.push_back('\\');
    return dir;
}

} // namespace ovk::platform
