#include "host/admission/origin_policy.h"

#include "rules/origin_syntax.h"

#include <algorithm>

namespace ovkhost {
namespace {

using ovk::rules::AsciiLower;

// How the listen address appears in a URL authority.
std::string Authority(const std::string &host, std::uint16_t port) {
    std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return name + ":" + std::to_string(port);
}

bool IsUnspecified(const std::string &host) {
    return host == "0.0.0.0" || host == "::";
}

} // namespace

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

} // namespace ovkhost
