#include "host/admission/user_policy.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace ovkhost {
namespace {

PeerOwner Owner(PeerOwner::Kind kind, uid_t uid = 0) {
    PeerOwner owner;
    owner.kind = kind;
    owner.uid = uid;
    owner.why = "because";
    return owner;
}

TEST(UserPolicy, ServesItsOwnAndTheAllowedUsersOnly) {
    using Kind = PeerOwner::Kind;
    struct Case {
        Kind kind;
        uid_t uid;
        bool loopback;
        bool servesRemote;
        bool served;
    };
    const Case cases[] = {
        {Kind::User, 1000, true, false, true},   // the host's own user
        {Kind::User, 2000, true, false, true},   // allowed explicitly
        {Kind::User, 0, true, false, false},     // root is not served unless allowed
        {Kind::User, 3000, true, true, false},   // a local user is checked with remote peers too
        {Kind::User, 3000, false, true, false},  // also through a non-loopback address
        {Kind::NotHere, 0, false, true, true},   // a peer on another machine, remote served
        {Kind::NotHere, 0, false, false, false}, // ... not served
        {Kind::NotHere, 0, true, true, false},   // a loopback peer always has a socket here
        {Kind::Unknown, 0, true, false, false},  // a failed lookup refuses
        {Kind::Unknown, 0, false, true, false},
    };
    for (const Case &c : cases) {
        UserPolicy policy(1000, {2000, 1000}, c.servesRemote);
        auto refusal = policy.Refusal(Owner(c.kind, c.uid), c.loopback);
        EXPECT_EQ(!refusal.has_value(), c.served)
            << static_cast<int>(c.kind) << " uid " << c.uid << " loopback " << c.loopback;
        if (refusal && c.kind == Kind::User) {
            EXPECT_NE(refusal->find("uid " + std::to_string(c.uid)), std::string::npos) << *refusal;
        }
        if (refusal && c.kind != Kind::User) {
            EXPECT_NE(refusal->find("because"), std::string::npos) << *refusal;
        }
    }
    EXPECT_EQ(UserPolicy(1000, {2000, 1000, 2000}, false).Uids(), (std::vector<uid_t>{1000, 2000}));
}

} // namespace
} // namespace ovkhost
