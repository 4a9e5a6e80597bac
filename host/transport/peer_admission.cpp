#include "host/transport/peer_admission.h"

#include <string>

#include "host/admission/peer_user.h"
#include "host/admission/user_policy.h"
#include "host/telemetry/admin_events.h"
#include "host/telemetry/refusal_log.h"

namespace ovkhost {
namespace {

// The source a refusal's lines count against: one user's flood is one source, whatever
// ports or loopback addresses its connections come from. A loopback peer whose user
// cannot be told is one source for all: another user may pick any of 127/8's addresses.
std::string SourceOf(const PeerOwner &owner, const boost::asio::ip::address &address,
                     const std::string &peerText) {
    if (owner.kind == PeerOwner::Kind::User)
        return "uid " + std::to_string(owner.uid);
    if (IsLoopbackPeer(address))
        return "loopback, user unknown";
    return std::string(PeerSource(peerText));
}

} // namespace

bool AdmitPeer(const boost::asio::ip::tcp::socket &socket, PeerUserLookup &users,
               const UserPolicy &policy, std::string_view what) {
    boost::system::error_code peerError;
    boost::system::error_code localError;
    boost::asio::ip::tcp::endpoint peer = socket.remote_endpoint(peerError);
    boost::asio::ip::tcp::endpoint local = socket.local_endpoint(localError);
    if (peerError || localError) {
        const std::string why =
            "its addresses cannot be read: " + (peerError ? peerError : localError).message();
        LogRefusal(RefusalReason::User, "addresses unreadable", RefusalLogLevel::Warning,
                   std::string(what) + " refused: " + why);
        NoteRefusal(RefusalReason::User, "unknown peer", why);
        return false;
    }
    PeerOwner owner = users.Find(peer, local);
    auto refusal = policy.Refusal(owner, IsLoopbackPeer(peer.address()));
    if (!refusal)
        return true;
    const std::string peerText = EndpointText(peer);
    LogRefusal(RefusalReason::User, SourceOf(owner, peer.address(), peerText),
               RefusalLogLevel::Warning,
               peerText + " " + std::string(what) + " refused: " + *refusal);
    NoteRefusal(RefusalReason::User, peerText, *refusal);
    return false;
}

} // namespace ovkhost
