#include "engine/provisioning_sessions.h"

#include <algorithm>
#include <utility>

namespace ovk {
namespace {

const char *OriginText(const char *origin) {
    return origin ? origin : "";
}

} // namespace

void ProvisioningSessions::Started(uint32_t handle, const char *origin) {
    // Everything that can run short is done before the table changes, so a shortage
    // leaves it as it was; the room for all sessions is taken once.
    Session session{handle, OriginText(origin)};
    if (m_sessions.capacity() < kMaxProvisioningSessions)
        m_sessions.reserve(kMaxProvisioningSessions);
    Ended(handle);
    if (m_sessions.size() >= kMaxProvisioningSessions)
        m_sessions.erase(m_sessions.begin());
    m_sessions.push_back(std::move(session));
}

bool ProvisioningSessions::StartedBy(uint32_t handle, const char *origin) const {
    auto it = std::find_if(m_sessions.begin(), m_sessions.end(),
                           [handle](const Session &s) { return s.handle == handle; });
    return it != m_sessions.end() && it->origin == OriginText(origin);
}

void ProvisioningSessions::Ended(uint32_t handle) noexcept {
    auto it = std::find_if(m_sessions.begin(), m_sessions.end(),
                           [handle](const Session &s) { return s.handle == handle; });
    if (it != m_sessions.end())
        m_sessions.erase(it);
}

} // namespace ovk
