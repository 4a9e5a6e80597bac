// The provisioning sessions this handler opened, each with the origin of the request
// that opened it, so that only that caller can continue or end it: an engine hands
// out its handles to whoever asks, and a page must not reach into another's session.
#ifndef OVK_ENGINE_PROVISIONING_SESSIONS_H
#define OVK_ENGINE_PROVISIONING_SESSIONS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovk {

// Sessions remembered at once; opening one more forgets the opening caller's oldest (or,
// when it has none, the oldest of all), whose caller then has to start again. Far beyond
// what the pages of one desktop keep open.
inline constexpr std::size_t kMaxProvisioningSessions = 256;

// Not thread-safe: the plug-in's request lock serialises every use.
class ProvisioningSessions {
public:
    // Takes the room for kMaxProvisioningSessions at once. Throws std::bad_alloc.
    ProvisioningSessions();

    // origin: the caller's origin text, null for a request that carried none (the
    // same caller as an empty text). A handle the engine hands out again changes owner.
    void Started(uint32_t handle, const char *origin);
    // True when handle was started, and not yet ended, by a request of this origin.
    bool StartedBy(uint32_t handle, const char *origin) const;
    // True when handle is a live session that a request of another origin started.
    bool StartedByAnother(uint32_t handle, const char *origin) const;
    // The session is over; a handle never started is ignored.
    void Ended(uint32_t handle) noexcept;
    // Every session is forgotten (the engine that held them is gone).
    void Clear() noexcept { m_sessions.clear(); }
    std::size_t size() const noexcept { return m_sessions.size(); }

private:
    struct Session {
        uint32_t handle;
        std::string origin;
    };
    // Oldest first. A few hundred entries at most: a scan costs less than the request.
    std::vector<Session> m_sessions;
};

} // namespace ovk

#endif
