#include "rules/origin_directory.h"

#include <strings.h>

namespace ovk::rules {
namespace {

// compat: "http_"/"https_" and '_' for ':' name the token directories on disk
struct Scheme {
    std::string_view origin;    // how an origin of it begins
    std::string_view directory; // how its directory's name begins
};
constexpr Scheme kSchemes[] = {{"http://", "http_"}, {"https://", "https_"}};
// The opaque origin, which names its directory as it stands.
constexpr std::string_view kOpaqueOrigin = "null";

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string OriginDirectoryName(std::string_view origin) {
    std::string name;
    bool colonIsUnderscore = false;
    for (const Scheme &scheme : kSchemes) {
        if (StartsWith(origin, scheme.origin)) {
            name = scheme.directory;
            origin.remove_prefix(scheme.origin.size());
            colonIsUnderscore = true;
            break;
        }
    }
    static const char kHex[] = "0123456789ABCDEF";
    for (char ch : origin) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '-' || c == '[' || c == ']') {
            name += ch;
        } else if (c == ':' && colonIsUnderscore) {
            name += '_';
        } else {
            name += '%';
            name += kHex[c >> 4];
            name += kHex[c & 0x0F];
        }
    }
    return name;
}

std::optional<std::string> OriginOfDirectory(std::string_view directory) {
    if (directory == kOpaqueOrigin)
        return std::string(directory);
    std::string origin;
    std::size_t at = 0;
    for (const Scheme &scheme : kSchemes) {
        if (StartsWith(directory, scheme.directory)) {
            origin = scheme.origin;
            at = scheme.directory.size();
            break;
        }
    }
    if (at == 0)
        return std::nullopt;
    for (; at < directory.size(); ++at) {
        const char c = directory[at];
        if (c == '_') {
            origin += ':';
        } else if (c == '%' && at + 2 < directory.size() && HexValue(directory[at + 1]) >= 0 &&
                   HexValue(directory[at + 2]) >= 0) {
            origin +=
                static_cast<char>(HexValue(directory[at + 1]) * 16 + HexValue(directory[at + 2]));
            at += 2;
        } else {
            origin += c;
        }
    }
    // Only the name the plug-in makes for that origin is its directory.
    if (OriginDirectoryName(origin) != directory)
        return std::nullopt;
    return origin;
}

bool LooksLikeOriginDirectory(std::string_view text) {
    auto startsWithAnyCase = [text](std::string_view prefix) {
        return text.size() >= prefix.size() &&
               strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
    };
    for (const Scheme &scheme : kSchemes)
        if (startsWithAnyCase(scheme.directory))
            return true;
    return text.size() == kOpaqueOrigin.size() && startsWithAnyCase(kOpaqueOrigin);
}

} // namespace ovk::rules
