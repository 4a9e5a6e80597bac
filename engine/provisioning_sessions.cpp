#include "engine/provisioning_sessions.h"

#include <algorithm>
#include <utility>

namespace ovk {
namespace {

const char *OriginText(const char *origin) {
    return origin ? origin : "";
}

} // namespace

ProvisioningSessions::ProvisioningSessions() {
    m_sessions.reserve(kMaxProvisioningSessions);
}

void ProvisioningSessions::Started(uint32_t handle, const char *origin) {
    // The copy is the only thing that can run short, and it is made before the table
    // changes (the room for every session was taken at the start), so a shortage leaves
    // the table as it was.
    Session session{handle, OriginText(origin)};
    Ended(handle);
    if (m_sessions.size() >= kMaxProvisioningSessions) {
        // The caller's own oldest session goes first: one caller starting sessions by the
        // hundred must not push another's out of the table.
        auto own = std::find_if(m_sessions.begin(), m_sessions.end(), [&session](const Session &s) {
            return s.origin == session.origin;
        });
        m_sessions.erase(own != m_sessions.end() ? own : m_sessions.begin());
    }
    m_sessions.push_back(std::move(session));
}

bool ProvisioningSessions::StartedBy(uint32_t handle, const char *origin) const {
    auto it = std::find_if(m_sessions.begin(), m_sessions.end(),
                           [handle](const Session &s) { return s.handle == handle; });
    return it != m_sessions.end() && it->origin == OriginText(origin);
}

bool ProvisioningSessions::StartedByAnother(uint32_t handle, const char *origin) const {
    auto it = std::find_if(m_sessions.begin(), m_sessions.end(),
                           [handle](const Session &s) { return s.handle == handle; });
    return it != m_sessions.end() && it->origin != OriginText(origin);
}

void ProvisioningSessions::Ended(uint32_t handle) noexcept {
    auto it = std::find_if(m_sessions.begin(), m_sessions.end(),
                           [handle](const Session &s) { return s.handle == handle; });
    if (it != m_sessions.end())
        m_sessions.erase(it);
}

} // namespace ovk
