#include "host/admission/origin_policy.h"

#include <algorithm>
#include <cstdlib>

namespace ovkhost {
namespace {

bool IsSchemeChar(char c, bool first) {
    if (c >= 'a' && c <= 'z')
        return true;
    if (first)
        return false;
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// How the listen address appears in a URL authority.
std::string Authority(const std::string &host, std::uint16_t port) {
    std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return name + ":" + std::to_string(port);
}

bool IsUnspecified(const std::string &host) {
    return host == "0.0.0.0" || host == "::";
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

std::vector<UnheldOrigin> OriginsNotHeld(LoopbackHold hold, std::uint16_t port) {
    std::vector<UnheldOrigin> unheld;
    if (hold.v4 == hold.v6)
        return unheld;
    const std::string missing = hold.v4 ? "::1" : "127.0.0.1";
    const std::string address = Authority(missing, port);
    unheld.push_back({"http://" + Authority("localhost", port), address});
    unheld.push_back({"http://" + address, address});
    return unheld;
}

OriginPolicy::OriginPolicy(std::vector<std::string> configured, const std::string &listenHost,
                           std::uint16_t port, bool checkHost, LoopbackHold hold)
    : m_checkHost(checkHost) {
    // The host's own pages (its web root) are always allowed under the names that reach
    // this process alone.
    std::vector<std::string> own;
    if (hold.v4)
        own.emplace_back("127.0.0.1");
    if (hold.v4 && hold.v6)
        own.emplace_back("localhost");
    if (hold.v6)
        own.emplace_back("::1");
    std::string named = AsciiLower(listenHost);
    if (!IsUnspecified(named) && named != "localhost" && named != "127.0.0.1" && named != "::1")
        own.push_back(named);
    for (const std::string &host : own) {
        m_origins.push_back("http://" + Authority(host, port));
        AddHostName(host, port);
    }
    // With one address alone, a request under localhost may come from a page another
    // program served there: a same-origin request carries no Origin to tell it by, so the
    // name is not the host's own, unless the operator allowed that origin all the same.
    const std::string localhostOrigin = "http://" + Authority("localhost", port);
    bool localhostAllowed = false;
    for (std::string &origin : configured) {
        if (origin == "*")
            m_any = true;
        localhostAllowed = localhostAllowed || origin == localhostOrigin;
        if (std::find(m_origins.begin(), m_origins.end(), origin) == m_origins.end())
            m_origins.push_back(std::move(origin));
    }
    if ((hold.v4 || hold.v6) && !(hold.v4 && hold.v6) && localhostAllowed)
        AddHostName("localhost", port);
}

void OriginPolicy::AddHostName(const std::string &host, std::uint16_t port) {
    m_hosts.push_back(Authority(host, port));
    if (port == 80)
        m_hosts.push_back(host.find(':') != std::string::npos ? "[" + host + "]" : host);
}

bool OriginPolicy::AllowsOrigin(std::string_view origin) const {
    if (m_any)
        return true;
    return std::find(m_origins.begin(), m_origins.end(), origin) != m_origins.end();
}

bool OriginPolicy::AllowsHost(std::string_view host) const {
    if (!m_checkHost)
        return true;
    std::string lower = AsciiLower(host);
    return std::find(m_hosts.begin(), m_hosts.end(), lower) != m_hosts.end();
}

std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace ovkhost
