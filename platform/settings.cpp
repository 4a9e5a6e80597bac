#include "platform/settings.h"

#include "platform/utf16.h"

#include <json/json.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace ovk::platform {
namespace {

// A settings file is small; refuse to slurp anything absurd.
constexpr std::streamoff kMaxSettingsBytes = 1 << 20;

// fileMissing is settled right after the open, before the other checks, so a file that opens but
// is too large or malformed leaves it false. ReadAccessTokenPassword relies on that difference.
std::optional<Json::Value> LoadSettings(bool *fileMissing = nullptr) {
    std::ifstream in(SettingsPath(), std::ios::binary);
    if (fileMissing)
        *fileMissing = !in;
    if (!in)
        return std::nullopt;
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    // tellg gives -1 on failure, which the cast below would turn into a huge allocation. Exactly
    // 1048576 bytes still pass; one more is refused.
    if (size < 0 || size > kMaxSettingsBytes)
        return std::nullopt;
    in.seekg(0, std::ios::beg);
    std::string text(static_cast<std::size_t>(size), '\0');
    // A file that shrank after it was measured gives a short read, which fails here instead of
    // leaving zero bytes at the end of the text.
    if (!in.read(text.data(), size))
        return std::nullopt;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    // JsonCpp reports most bad input by returning false but throws on some, such as nesting beyond
    // its stack limit; both end as no settings.
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors))
            return std::nullopt;
    } catch (const std::exception &) {
        return std::nullopt;
    }
    // The readers index the root by name, which JsonCpp rejects with an exception on an array or a
    // scalar.
    if (!root.isObject())
        return std::nullopt;
    return root;
}

std::optional<std::string> ReadString(const char *key) {
    auto root = LoadSettings();
    if (!root)
        return std::nullopt;
    // Indexing a non-const value adds a null member for an absent key, here only in this call's
    // own copy. Null is not a string, so absent and mistyped members both give nothing.
    const Json::Value &v = (*root)[key];
    if (!v.isString())
        return std::nullopt;
    return v.asString();
}

} // namespace

std::string SettingsPath() {
    const char *env = std::getenv("OVK_SETTINGS");
    if (env && *env)
        return env;
    return kSystemSettingsPath;
}

std::optional<std::string> ReadFileLocale() {
    auto value = ReadString(kFileLocaleSetting);
    // The limit is in wide characters: a non-ASCII character takes more than one byte.
    // compat: 127 characters, the old value limit; a longer one counts as missing
    if (!value || Utf8ToUtf16(*value).size() > kMaxFileLocaleChars)
        return std::nullopt;
    return value;
}

std::optional<int32_t> ReadLogLevelSetting() {
    auto root = LoadSettings();
    if (!root)
        return std::nullopt;
    const Json::Value &v = (*root)[kLogLevelSetting];
    // An integer only: 1.0 is a real number in the file, not a level.
    if (v.type() != Json::intValue && v.type() != Json::uintValue)
        return std::nullopt;
    if (v.isInt())
        return static_cast<int32_t>(v.asInt());
    return std::nullopt; // integral but outside the signed 32-bit range
}

namespace {

// The system-wide service is given its password as a credential (a file only it can read),
// since its settings file is readable by every user.
std::optional<std::string> CredentialOrDefaultPassword() {
    const char *dir = std::getenv("CREDENTIALS_DIRECTORY");
    if (!dir || !*dir)
        return std::string(kDefaultAccessTokenPassword);
    const std::filesystem::path path = std::filesystem::path(dir) / kAccessTokenPasswordCredential;
    std::error_code error;
    const bool exists = std::filesystem::exists(path, error);
    if (!error && !exists)
        return std::string(kDefaultAccessTokenPassword);
    std::ifstream in(path, std::ios::binary);
    if (error || !in)
        return std::nullopt;
    std::string line;
    std::getline(in, line);
    if (in.bad() || line.empty())
        return std::nullopt;
    return line;
}

} // namespace

std::optional<std::string> ReadAccessTokenPassword() {
    bool missing = false;
    auto root = LoadSettings(&missing);
    if (!root)
        return missing ? CredentialOrDefaultPassword() : std::nullopt;
    if (!root->isMember(kAccessTokenPasswordSetting))
        return CredentialOrDefaultPassword();
    const Json::Value &v = (*root)[kAccessTokenPasswordSetting];
    if (!v.isString())
        return std::nullopt;
    return v.asString();
}

std::string ReadInstallDirSetting() {
    auto value = ReadString(kInstallDirSetting);
    std::string dir = value && !value->empty() ? *value : std::string(kDefaultInstallDir);
    if (dir.back() != '/')
        dir.push_back('/');
    return dir;
}

} // namespace ovk::platform
