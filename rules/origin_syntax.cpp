#include "rules/origin_syntax.h"

#include <algorithm>
#include <cstdlib>

namespace ovk::rules {
namespace {

bool IsSchemeChar(char c, bool first) {
    if (c >= 'a' && c <= 'z')
        return true;
    if (first)
        return false;
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

} // namespace

bool IsValidOriginText(std::string_view origin, std::string &why) {
    if (origin == "*")
        return true;
    auto sep = origin.find("://");
    if (sep == std::string_view::npos || sep == 0) {
        why = "an origin is scheme://host[:port], such as https://bank.example";
        return false;
    }
    for (std::size_t i = 0; i < sep; ++i) {
        if (!IsSchemeChar(origin[i], i == 0)) {
            why = "the scheme must be lower case letters, digits, '+', '-' or '.'";
            return false;
        }
    }
    std::string_view authority = origin.substr(sep + 3);
    if (authority.empty()) {
        why = "the host is missing";
        return false;
    }
    for (char c : authority) {
        if (c == '/' || c == '?' || c == '#') {
            why = "an origin has no path, query or trailing '/'";
            return false;
        }
        if (c == '@' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
            why = "the host holds a character browsers never send in an origin";
            return false;
        }
        if (c >= 'A' && c <= 'Z') {
            why = "browsers send origins in lower case";
            return false;
        }
    }
    // An optional port: digits after the last ':' outside brackets.
    auto colon = authority.rfind(':');
    auto bracket = authority.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        std::string_view port = authority.substr(colon + 1);
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::atoi(std::string(port).c_str()) > 65535) {
            why = "the port must be a number up to 65535";
            return false;
        }
        if (colon == 0) {
            why = "the host is missing";
            return false;
        }
    }
    return true;
}

std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace ovk::rules
