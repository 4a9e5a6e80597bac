// Who may use the host: the allowed origins and the allowed users, built from the command
// line or the settings file, and replaceable while the host runs (SIGHUP re-reads the file).
#ifndef OVKHOST_ACCESS_POLICY_H
#define OVKHOST_ACCESS_POLICY_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/admission/origin_policy.h"
#include "host/admission/user_policy.h"

namespace ovkhost {

struct HostOptions;

struct AccessPolicy {
    OriginPolicy origins;
    UserPolicy users;
    // Where each list came from, for messages (rules/list_source.h): "--allow-origin",
    // "\"AllowedOrigins\" in PATH", or "no \"AllowedOrigins\" in PATH" when neither gives one.
    std::string originSource;
    std::string userSource;
};

// What the checks derive from besides the lists: the address the host is reached at.
struct ListenFrame {
    std::string listenHost; // as the host's own origins name it: an IP address or "localhost"
    std::uint16_t port = 0;
    bool loopback = true;
    LoopbackHold hold; // what the host listens on of 127.0.0.1 and ::1 at port
};

// The command line's lists, else the settings file's, else only the host's own. Nothing,
// with error set, when the file or a list in it cannot be used. mustRead: a settings file
// that cannot be opened is an error too (a reload keeps what it has rather than fall back).
std::shared_ptr<const AccessPolicy> LoadAccessPolicy(const HostOptions &options,
                                                     const ListenFrame &frame, bool mustRead,
                                                     std::string &error);

// The policy in force, shared by the I/O threads. A request takes one snapshot and keeps
// it to the end, so a reload never changes the rules halfway through.
class AccessPolicyHolder {
public:
    explicit AccessPolicyHolder(std::shared_ptr<const AccessPolicy> policy)
        : m_policy(std::move(policy)) {}
    AccessPolicyHolder(const AccessPolicyHolder &) = delete;
    AccessPolicyHolder &operator=(const AccessPolicyHolder &) = delete;

    std::shared_ptr<const AccessPolicy> Get() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_policy;
    }
    void Set(std::shared_ptr<const AccessPolicy> policy) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_policy.swap(policy);
        // the old one goes when its last request does, outside the lock
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const AccessPolicy> m_policy;
};

// One line on what a new policy changed from the old: origins and users, with the lists
// the command line fixes named as such.
std::string DescribeReload(const AccessPolicy &before, const AccessPolicy &after,
                           const HostOptions &options);

// One warning for each origin policy allows by name that names a loopback address the
// host does not hold (http://localhost:P without [::1]:P): another user's program there
// could serve pages under it. With before, only those it did not allow already.
std::vector<std::string> UnheldOriginWarnings(const AccessPolicy &policy, const ListenFrame &frame,
                                              const AccessPolicy *before = nullptr);

// "a, b, c" of the origins and of the users.
std::string OriginList(const OriginPolicy &policy);
std::string UserList(const UserPolicy &policy);

} // namespace ovkhost

#endif
