/*
 * Turns the owner found for a connection's peer into a verdict: no value serves it, a text refuses
 * it and says why.
 */
#include "host/admission/user_policy.h"

#include <algorithm>
#include <vector>

namespace ovkhost {

UserPolicy::UserPolicy(uid_t own, const std::vector<uid_t> &allowed, bool servesRemote)
    : m_servesRemote(servesRemote) {
    m_uids.push_back(own);
    // Allows searches the list built so far, so repeats drop out: own 1000 with allowed 1001,
    // 1000, 1001 gives 1000, 1001.
    for (uid_t uid : allowed)
        if (!Allows(uid))
            m_uids.push_back(uid);
}

bool UserPolicy::Allows(uid_t uid) const {
    return std::find(m_uids.begin(), m_uids.end(), uid) != m_uids.end();
}

std::optional<std::string> UserPolicy::Refusal(const PeerOwner &owner, bool peerIsLoopback) const {
    switch (owner.kind) {
    case PeerOwner::Kind::User:
        if (Allows(owner.uid))
            return std::nullopt;
        return "it belongs to uid " + std::to_string(owner.uid) +
               ", which this host does not serve";
    case PeerOwner::Kind::NotHere:
        // Only a peer on another machine has no socket here; a loopback peer always has one.
        if (m_servesRemote && !peerIsLoopback)
            return std::nullopt;
        return "cannot tell which user it belongs to: " + owner.why;
    case PeerOwner::Kind::Unknown:
        // Refused even when remote peers are served: a failed lookup does not show that the peer
        // is on another machine.
        break;
    }
    return "cannot tell which user it belongs to: " + owner.why;
}

} // namespace ovkhost
