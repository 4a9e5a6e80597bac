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

// Which loopback addresses the host holds at its port. Its own pages are allowed under the
// names of those alone: another user's program on an address the host does not hold could
// serve pages there. localhost needs both, as browsers send it to either.
struct LoopbackHold {
    bool v4 = false; // 127.0.0.1
    bool v6 = false; // ::1
};

// The origins of the host's own names at port that name an address it does not hold,
// with that address: http://localhost:P and http://[::1]:P with "[::1]:P" when ::1 is
// not held, likewise for 127.0.0.1. Empty when both are held, or neither.
struct UnheldOrigin {
    std::string origin;
    std::string address;
};
std::vector<UnheldOrigin> OriginsNotHeld(LoopbackHold hold, std::uint16_t port);

class OriginPolicy {
public:
    // listenHost as given on the command line; port is the real listening port; hold what
    // the host listens on of the two loopback addresses.
    // checkHost: refuse requests whose Host header is not one of the host's own names.
    OriginPolicy(std::vector<std::string> configured, const std::string &listenHost,
                 std::uint16_t port, bool checkHost, LoopbackHold hold);

    bool AllowsOrigin(std::string_view origin) const;
    bool AllowsHost(std::string_view host) const;
    bool AllowsEveryOrigin() const { return m_any; }
    bool ChecksHost() const { return m_checkHost; }
    // The origins allowed, the host's own first.
    const std::vector<std::string> &Origins() const { return m_origins; }

private:
    void AddHostName(const std::string &host, std::uint16_t port);

    std::vector<std::string> m_origins;
    std::vector<std::string> m_hosts;
    bool m_any = false;
    bool m_checkHost = true;
};

} // namespace ovkhost

#endif
