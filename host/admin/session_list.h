// The open sessions of a listener with a bound on their number: the admin socket's and
// the metrics listener's, whose connections are few and which end them all at a stop.
#ifndef OVKHOST_SESSION_LIST_H
#define OVKHOST_SESSION_LIST_H

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace ovkhost {

template <class Session> class SessionList {
public:
    explicit SessionList(std::size_t most) : m_most(most) {}

    // The session make() returns, kept in the list; nullptr, with make not called, when
    // the most are open already (those that ended no longer count).
    template <class Make> std::shared_ptr<Session> Add(Make make) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sessions.erase(std::remove_if(m_sessions.begin(), m_sessions.end(),
                                        [](const auto &weak) { return weak.expired(); }),
                         m_sessions.end());
        if (m_sessions.size() >= m_most)
            return nullptr;
        std::shared_ptr<Session> session = make();
        m_sessions.push_back(session);
        return session;
    }

    // Stops every session still open, outside the list's lock, and forgets them.
    void StopAll() {
        std::vector<std::weak_ptr<Session>> sessions;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            sessions.swap(m_sessions);
        }
        for (const auto &weak : sessions)
            if (auto session = weak.lock())
                session->Stop();
    }

private:
    const std::size_t m_most;
    std::mutex m_mutex;
    std::vector<std::weak_ptr<Session>> m_sessions;
};

} // namespace ovkhost

#endif
