// A session as the router keeps it, and what its broker and dealer share with it: the work
// a message leaves for the plug-in once the router's lock is released, the router's log.
// Everything here is used under the router's lock.
#ifndef OVKHOST_WAMP_ROUTER_SESSION_H
#define OVKHOST_WAMP_ROUTER_SESSION_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/router/wamp_ports.h"

namespace ovkhost {

using WampSessionKey = std::uint64_t;
using WampLog = std::function<void(const std::string &)>;

enum class WampSessionState {
    Establishing, // upgraded, waiting for HELLO
    Established,  // HELLO answered with WELCOME
    ShuttingDown, // the host sent GOODBYE and waits for the client's
};

struct WampRouterSession {
    std::shared_ptr<WampSessionSink> sink;
    std::optional<std::string> origin;
    std::string peer;
    WampSessionState state = WampSessionState::Establishing;
    std::uint64_t id = 0;
    std::size_t pendingCalls = 0; // kept by the dealer
};

using WampRouterSessions = std::unordered_map<WampSessionKey, WampRouterSession>;

// What a message asks of the plug-in, carried out once the lock is released.
struct WampPluginWork {
    std::vector<std::string> toPlugin;
    bool syncSubscription = false;
};

inline void NoteTo(const WampLog &log, const std::string &text) {
    if (log)
        log(text);
}

} // namespace ovkhost

#endif
