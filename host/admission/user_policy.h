// Which local users the host serves: the user it runs as, and those admitted explicitly
// (--allow-user, the settings' "AllowedUsers"). Any user of the machine can reach a
// loopback port; only these may use the security engine through it.
#ifndef OVKHOST_USER_POLICY_H
#define OVKHOST_USER_POLICY_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "host/admission/peer_user.h"

namespace ovkhost {

class UserPolicy {
public:
    // servesRemote: peers on other machines (whose user cannot be known) are served.
    UserPolicy(uid_t own, const std::vector<uid_t> &allowed, bool servesRemote);

    // Nothing when the connection is served; else why it is refused, for the log.
    std::optional<std::string> Refusal(const PeerOwner &owner, bool peerIsLoopback) const;
    bool Allows(uid_t uid) const;
    // The users served, the host's own first.
    const std::vector<uid_t> &Uids() const { return m_uids; }

private:
    std::vector<uid_t> m_uids;
    bool m_servesRemote;
};

} // namespace ovkhost

#endif
