#include "engine/provisioning_sessions.h"

#include <algorithm>
#include <utility>

namespace ovk {
namespace {

const char *OriginText(const char *origin) {
    return origin ? origin : "";
}

} // namespace

ProvisioningSessions::ProvisioningSessions(Clock now) : m_now(std::move(now)) {
    m_sessions.reserve(kMaxProvisioningSessions);
}

bool ProvisioningSessions::Counts(const Session &s,
                                  std::chrono::steady_clock::time_point now) const noexcept {
    return now - s.started < kProvisioningSessionCountsFor;
}

std::vector<ProvisioningSessions::Session>::iterator
ProvisioningSessions::Find(uint32_t handle) noexcept {
    return std::find_if(m_sessions.begin(), m_sessions.end(),
                        [handle](const Session &s) { return s.handle == handle; });
}

std::vector<ProvisioningSessions::Session>::const_iterator
ProvisioningSessions::FindOpen(uint32_t handle) const noexcept {
    return std::find_if(m_sessions.begin(), m_sessions.end(),
                        [handle](const Session &s) { return s.open && s.handle == handle; });
}

bool ProvisioningSessions::MayStart(const char *origin) const {
    const char *caller = OriginText(origin);
    const auto now = m_now();
    const auto counted = std::count_if(m_sessions.begin(), m_sessions.end(), [&](const Session &s) {
        return s.origin == caller && Counts(s, now);
    });
    return static_cast<std::size_t>(counted) < kMaxProvisioningSessionsPerOrigin;
}

void ProvisioningSessions::Started(uint32_t handle, const char *origin, ProvisioningTarget target) {
    // The copies are the only things that can run short, and they are made before the table
    // changes (the room for every session was taken at the start), so a shortage leaves
    // the table as it was.
    Session session{handle, OriginText(origin), std::move(target), m_now(), true};
    auto same = Find(handle);
    if (same != m_sessions.end())
        m_sessions.erase(same);
    // A failed end is kept only while it counts against its caller.
    m_sessions.erase(std::remove_if(m_sessions.begin(), m_sessions.end(),
                                    [&session, this](const Session &s) {
                                        return !s.open && !Counts(s, session.started);
                                    }),
                     m_sessions.end());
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
    auto it = FindOpen(handle);
    return it != m_sessions.end() && it->origin == OriginText(origin);
}

bool ProvisioningSessions::StartedByAnother(uint32_t handle, const char *origin) const {
    auto it = FindOpen(handle);
    return it != m_sessions.end() && it->origin != OriginText(origin);
}

bool ProvisioningSessions::OpenedOn(uint32_t handle, const std::string &app,
                                    const std::optional<uint32_t> &instance) const noexcept {
    auto it = FindOpen(handle);
    return it != m_sessions.end() && it->target.app == app && it->target.instance == instance;
}

bool ProvisioningSessions::InstanceUsedByAnother(uint32_t instance,
                                                 const char *origin) const noexcept {
    const char *caller = OriginText(origin);
    return std::any_of(m_sessions.begin(), m_sessions.end(), [&](const Session &s) {
        return s.open && s.target.instance == instance && s.origin != caller;
    });
}

void ProvisioningSessions::Ended(uint32_t handle) noexcept {
    auto it = Find(handle);
    if (it != m_sessions.end())
        m_sessions.erase(it);
}

void ProvisioningSessions::EndFailed(uint32_t handle) noexcept {
    auto it = Find(handle);
    if (it != m_sessions.end())
        it->open = false;
}

} // namespace ovk
