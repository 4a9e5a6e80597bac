/*
 * Brings typed origins to one canonical spelling and judges which of them deserve a warning.
 * SerialiseOrigin cuts the text at "://", normalises scheme, host and port, and leaves the final
 * verdict to IsValidOriginText. OriginWarning compares prefixes case-sensitively, so it expects
 * text that SerialiseOrigin has already returned. Both find the port through PortColon, and
 * nothing is kept between calls.
 */
#include "ctl/origin_text.h"

#include <algorithm>

#include "rules/origin_syntax.h"

namespace ovkctl {
namespace {

constexpr const char *kGoodOrigin =
    "an origin is scheme://host[:port] as the browser's address bar shows it, without a "
    "path, such as https://bank.example or https://bank.example:8443";

std::optional<unsigned> DefaultPort(const std::string &scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    // Without a known default, SerialiseOrigin keeps the port the operator gave.
    return std::nullopt;
}

bool AllDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host part of an authority and where its port begins (npos when there is none).
std::size_t PortColon(std::string_view authority) {
    auto colon = authority.rfind(':');
    auto bracket = authority.rfind(']');
    // A colon before the closing bracket belongs to an IPv6 address: "[::1]" has no port, while in
    // "[::1]:8080" the last colon, at index 5, follows the bracket at 4.
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket))
        return std::string_view::npos;
    return colon;
}

} // namespace

bool IsLoopbackHost(const std::string &host) {
    if (host == "localhost" || host == "[::1]")
        return true;
    // ".localhost" is 10 characters long, so the size test demands a name in front of it.
    if (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0)
        return true;
    // 127.0.0.0/8, written as browsers write it.
    if (host.rfind("127.", 0) != 0)
        return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    // "127.1" fails here with one dot; "127.example" has already failed at its first letter.
    return dots == 3;
}

std::optional<std::string> SerialiseOrigin(std::string_view text, std::string &why) {
    if (text == "*")
        return std::string(text);
    auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) {
        why = kGoodOrigin;
        return std::nullopt;
    }
    std::string scheme = ovk::rules::AsciiLower(text.substr(0, sep));
    std::string_view rest = text.substr(sep + 3);
    if (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    auto pathAt = rest.find_first_of("/?#");
    if (pathAt != std::string_view::npos) {
        why = "an origin has no path, query or fragment: did you mean " + scheme + "://" +
              ovk::rules::AsciiLower(rest.substr(0, pathAt)) + "? (" + kGoodOrigin + ")";
        return std::nullopt;
    }
    for (char c : rest) {
        // Where char is signed, bytes from 0x80 up are negative, and without the cast the
        // comparison would never be true.
        if (static_cast<unsigned char>(c) >= 0x80) {
            why = std::string("write the host name in its ASCII form (xn--...), as browsers "
                              "send it (") +
                  kGoodOrigin + ")";
            return std::nullopt;
        }
    }
    std::string authority = ovk::rules::AsciiLower(rest);
    auto colon = PortColon(authority);
    if (colon != std::string::npos) {
        std::string port = authority.substr(colon + 1);
        auto defaultPort = DefaultPort(scheme);
        // Five digits at most keep std::stoul in range. For https, "0443" becomes 443 and is
        // dropped, and "08443" becomes "8443"; 70000 stays as typed for the rule check below to
        // judge.
        if (AllDigits(port) && port.size() <= 5) {
            unsigned number = static_cast<unsigned>(std::stoul(port));
            if (defaultPort && number == *defaultPort)
                authority.erase(colon);
            else if (number <= 65535)
                authority = authority.substr(0, colon + 1) + std::to_string(number);
        }
    }
    std::string origin = scheme + "://" + authority;
    std::string rule;
    if (!ovk::rules::IsValidOriginText(origin, rule)) {
        why = rule + " (" + kGoodOrigin + ")";
        return std::nullopt;
    }
    return origin;
}

std::optional<std::string> OriginWarning(const std::string &origin) {
    if (origin == "*")
        return std::string("\"*\" lets every web site the user visits use the security engine "
                           "through this host; allow each site's origin instead");
    if (origin.rfind("http://", 0) != 0)
        return std::nullopt;
    std::string authority = origin.substr(7);
    auto colon = PortColon(authority);
    // The brackets of an IPv6 host stay on, which is the form IsLoopbackHost compares with.
    std::string host = colon == std::string::npos ? authority : authority.substr(0, colon);
    if (IsLoopbackHost(host))
        return std::nullopt;
    return origin + " is a plain http:// site on another machine: its pages are not a secure "
                    "context, and browsers let only secure pages reach this machine's own "
                    "addresses; allow the site's https:// origin instead";
}

} // namespace ovkctl
