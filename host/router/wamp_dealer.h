// The router's dealer: the sessions' calls, forwarded to the plug-in under request ids of
// the host's, their answers taken back to the caller under the caller's own id, and the
// calls the plug-in leaves unanswered past the call timeout answered canceled. Called by
// the router with its lock held, on messages whose shapes it has checked.
#ifndef OVKHOST_WAMP_DEALER_H
#define OVKHOST_WAMP_DEALER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <json/value.h>

#include "host/router/wamp_router_session.h"

namespace ovkhost {

class WampDealer {
public:
    using Clock = std::chrono::steady_clock;

    WampDealer(const WampRouterLimits &limits, const WampLog &log);
    void SetObserver(WampRouterObserver *observer) { m_observer = observer; }

    // CALL [48, Request, Options, Procedure, Arguments?, ArgumentsKw?] of session key.
    void Call(WampSessionKey key, WampRouterSession &session, const Json::Value &message,
              std::uint64_t request, Clock::time_point now, WampPluginWork &work);
    // The plug-in's RESULT, or its ERROR for a CALL, with the host's request id, to the
    // caller.
    void Answer(const Json::Value &message, std::uint64_t request, bool error,
                WampRouterSessions &sessions);
    // Answers the calls older than the call timeout with wamp.error.canceled.
    void Expire(Clock::time_point now, WampRouterSessions &sessions);
    // The session's calls dropped: an answer that comes for one goes to nobody.
    void Release(WampSessionKey key, WampRouterSession &session);

    // A request id of the host's that no pending call holds, for anything sent to the
    // plug-in.
    std::uint64_t NextRequestId();
    std::size_t Pending() const { return m_calls.size(); }

private:
    struct PendingCall {
        WampSessionKey session = 0;
        std::uint64_t requestId = 0; // the client's
        Clock::time_point deadline;
    };
    const WampRouterLimits &m_limits;
    const WampLog &m_log;
    WampRouterObserver *m_observer = nullptr;

    std::map<std::uint64_t, PendingCall> m_calls; // by the host's request id
    std::uint64_t m_nextRequestId = 1;
};

} // namespace ovkhost

#endif
