/*
 * Moves calls between sessions and the plug-in through one table, keyed by the host's request id.
 * Call adds an entry and queues the rewritten message; Answer and Expire take the entry out and
 * reply under the client's id; Release drops a session's entries without a reply. Each session's
 * pendingCalls has to stay equal to its number of entries, because the call limit and the shortcut
 * in Release rely on the count alone.
 */
#include "host/router/wamp_dealer.h"

#include "host/router/wamp_messages.h"

namespace ovkhost {

WampDealer::WampDealer(const WampRouterLimits &limits, const WampLog &log)
    : m_limits(limits), m_log(log) {}

void WampDealer::Call(WampSessionKey key, WampRouterSession &session, const Json::Value &message,
                      std::uint64_t request, Clock::time_point now, WampPluginWork &work) {
    // Checked before an id is taken or anything is stored, so a refusal leaves nothing to undo.
    // With a limit of 2, a third call is refused until one of the two has ended.
    if (session.pendingCalls >= m_limits.pendingCalls) {
        session.sink->Send(WampErrorText(wamp::kCall, request, kWampTooManyCalls));
        if (m_observer)
            m_observer->LimitRefusal(session.peer, "more than " +
                                                       std::to_string(m_limits.pendingCalls) +
                                                       " pending calls of one WAMP session");
        return;
    }
    if (m_observer)
        m_observer->CallForwarded();
    std::uint64_t requestId = NextRequestId();
    Json::Value forward(Json::arrayValue);
    forward.append(Json::Value(static_cast<Json::Int64>(wamp::kCall)));
    forward.append(Json::Value(static_cast<Json::UInt64>(requestId)));
    // The client's Options are not forwarded; the plug-in gets an empty dictionary in their place.
    forward.append(Json::Value(Json::objectValue));
    forward.append(message[3]);
    // Arguments are optional in WAMP; the plug-in reads a first argument, which it does not
    // use, from every call of its procedure: a call without one gets an empty text.
    Json::Value arguments = message.size() > 4 ? message[4] : Json::Value(Json::arrayValue);
    // Also catches an Arguments list that is present but empty.
    if (arguments.empty())
        arguments.append(Json::Value(""));
    forward.append(arguments);
    if (message.size() > 5)
        forward.append(message[5]);
    PendingCall call;
    call.session = key;
    call.requestId = request;
    call.deadline = now + m_limits.callTimeout;
    m_calls.emplace(requestId, call);
    ++session.pendingCalls;
    work.toPlugin.push_back(WampText(forward));
}

void WampDealer::Answer(const Json::Value &message, std::uint64_t request, bool error,
                        WampRouterSessions &sessions) {
    // RESULT: [50, CALL.Request, Details|dict, Arguments|list?, ArgumentsKw|dict?]
    // ERROR:  [8, 48, CALL.Request, Details|dict, Error|uri, Arguments|list?, ArgumentsKw|dict?]
    const Json::ArrayIndex at = error ? 2 : 1; // the request id
    auto call = m_calls.find(request);
    if (call == m_calls.end())
        return; // its session has gone, or the call was answered canceled already
    // A copy, since the erase below destroys the entry. Erasing first means a second answer to the
    // same id finds nothing.
    const PendingCall taken = call->second;
    m_calls.erase(call);
    auto it = sessions.find(taken.session);
    if (it == sessions.end())
        return;
    WampRouterSession &session = it->second;
    // Lowered before the state is looked at: a session that is no longer Established gets no
    // reply, but its count must still match the table.
    --session.pendingCalls;
    if (session.state != WampSessionState::Established)
        return;
    const WampMessageShape &shape = WampMessage(error ? wamp::kError : wamp::kResult);
    Json::Value reply(Json::arrayValue);
    reply.append(Json::Value(static_cast<Json::Int64>(shape.code)));
    if (error)
        reply.append(Json::Value(static_cast<Json::Int64>(wamp::kCall)));
    reply.append(Json::Value(static_cast<Json::UInt64>(taken.requestId)));
    // Copies what follows the request id, up to the type's greatest length. For a client's request
    // 3 sent on as 7, RESULT [50, 7, {}, [1]] has its id at 1, so the reply starts as [50, 3] and
    // takes elements 2 and 3.
    for (Json::ArrayIndex i = at + 1; i < message.size() && i < shape.maxLength; ++i)
        reply.append(message[i]);
    session.sink->Send(WampText(reply));
}

void WampDealer::Expire(Clock::time_point now, WampRouterSessions &sessions) {
    for (auto call = m_calls.begin(); call != m_calls.end();) {
        // A deadline equal to now has expired.
        if (call->second.deadline > now) {
            ++call;
            continue;
        }
        auto it = sessions.find(call->second.session);
        if (it != sessions.end()) {
            WampRouterSession &session = it->second;
            --session.pendingCalls;
            if (session.state == WampSessionState::Established) {
                session.sink->Send(
                    WampErrorText(wamp::kCall, call->second.requestId, kWampCanceled));
                NoteTo(m_log, session.peer + " WAMP call not answered by the plug-in within " +
                                  std::to_string(m_limits.callTimeout.count()) +
                                  " ms; answered wamp.error.canceled");
            }
        }
        call = m_calls.erase(call);
    }
}

void WampDealer::Release(WampSessionKey key, WampRouterSession &session) {
    // Spares the walk through every session's calls when this one has none.
    if (session.pendingCalls == 0)
        return;
    for (auto it = m_calls.begin(); it != m_calls.end();) {
        if (it->second.session == key)
            it = m_calls.erase(it);
        else
            ++it;
    }
    session.pendingCalls = 0;
}

// The counter moves on before the check, so an id still pending is passed over on the next turn,
// and after 2^53 it starts again at 1. Only ids in m_calls are checked: one handed out for another
// request is kept from returning soon just by the counter's long way round.
std::uint64_t WampDealer::NextRequestId() {
    for (;;) {
        std::uint64_t id = m_nextRequestId;
        m_nextRequestId = id >= kMaxWampId ? 1 : id + 1;
        if (m_calls.count(id) == 0)
            return id;
    }
}

} // namespace ovkhost
