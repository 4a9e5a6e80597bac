// Which web pages may use the host: the allow-list of origins, and the Host names the
// host answers to (a page whose name was rebound to 127.0.0.1 sends its own name there).
#ifndef OVKHOST_ORIGIN_POLICY_H
#define OVKHOST_ORIGIN_POLICY_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovkhost {

// True for "*" and for an origin as browsers send it: scheme "://" host [":" port],
// lower case, no path. Otherwise sets why.
bool IsValidOriginText(std::string_view origin, std::string &why);

// text with A-Z made a-z; origins compare in that form.
std::string AsciiLower(std::string_view text);

class OriginPolicy {
public:
    // listenHost as given on the command line; port is the real listening port.
    // checkHost: refuse requests whose Host header is not one of the host's own names.
    OriginPolicy(std::vector<std::string> configured, const std::string &listenHost,
                 std::uint16_t port, bool checkHost);

    bool AllowsOrigin(std::string_view origin) const;
    bool AllowsHost(std::string_view host) const;
    bool AllowsEveryOrigin() const { return m_any; }
    bool ChecksHost() const { return m_checkHost; }
    // The origins allowed, the host's own first.
    const std::vector<std::string> &Origins() const { return m_origins; }

private:
    std::vector<std::string> m_origins;
    std::vector<std::string> m_hosts;
    bool m_any = false;
    bool m_checkHost = true;
};

} // namespace ovkhost

#endif
