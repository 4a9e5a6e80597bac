// The provisioning sessions this handler opened, each with the origin of the request
// that opened it, so that only that caller can continue or end it: an engine hands
// out its handles to whoever asks, and a page must not reach into another's session.
// It also keeps one caller from opening so many that the engine, whose own table is
// small and drops its oldest session whoever opened it, loses another caller's.
#ifndef OVK_ENGINE_PROVISIONING_SESSIONS_H
#define OVK_ENGINE_PROVISIONING_SESSIONS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ovk {

// Sessions remembered at once; opening one more forgets the opening caller's oldest (or,
// when it has none, the oldest of all), whose caller then has to start again. Far beyond
// what the pages of one desktop keep open.
inline constexpr std::size_t kMaxProvisioningSessions = 256;

// Sessions one caller may hold open at once. An engine keeps a small table of open
// sessions (the simulated one 64) and drops its oldest when a start finds it full,
// whoever started it; eight callers at this limit still fit in 64. A page provisions
// one applet at a time, so a caller needs one or two.
inline constexpr std::size_t kMaxProvisioningSessionsPerOrigin = 8;

// How long a session counts against its caller's limit. A page that crashed or never
// ended its sessions gets its room back after this long; an end the engine answered with
// a failure (so it may still hold the session) counts this long too. A page runs a whole
// provisioning in seconds, and one caller opening its limit anew each time this passes
// needs (64 / 8 - 1) * 5 = 35 minutes to push a session out of a 64-session engine.
inline constexpr std::chrono::minutes kProvisioningSessionCountsFor{5};

// What a session was opened on: the applet name, and, where the engine addresses applets
// through instances, the instance.
struct ProvisioningTarget {
    std::string app;
    std::optional<uint32_t> instance;
};

// Not thread-safe: the plug-in's request lock serialises every use.
class ProvisioningSessions {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Takes the room for kMaxProvisioningSessions at once. Throws std::bad_alloc.
    explicit ProvisioningSessions(Clock now = &std::chrono::steady_clock::now);

    // origin: the caller's origin text, null for a request that carried none (the
    // same caller as an empty text).
    // True when origin holds fewer than kMaxProvisioningSessionsPerOrigin sessions that
    // still count: started, or ended with a failure, less than
    // kProvisioningSessionCountsFor ago.
    bool MayStart(const char *origin) const;
    // A handle the engine hands out again changes owner.
    void Started(uint32_t handle, const char *origin, ProvisioningTarget target = {});
    // True when handle was started, and not yet ended, by a request of this origin.
    bool StartedBy(uint32_t handle, const char *origin) const;
    // True when handle is a live session that a request of another origin started.
    bool StartedByAnother(uint32_t handle, const char *origin) const;
    // True when handle is a live session opened on this applet and instance (none for an
    // engine that addresses applets by name).
    bool OpenedOn(uint32_t handle, const std::string &app,
                  const std::optional<uint32_t> &instance) const noexcept;
    // True when a live session that a request of another origin started runs on instance.
    bool InstanceUsedByAnother(uint32_t instance, const char *origin) const noexcept;
    // The engine closed the session; a handle never started is ignored.
    void Ended(uint32_t handle) noexcept;
    // The session cannot be continued any more, but the engine answered its end with a
    // failure and may still hold it, so it keeps counting against its caller's limit.
    void EndFailed(uint32_t handle) noexcept;
    // Every session is forgotten (the engine that held them is gone).
    void Clear() noexcept { m_sessions.clear(); }
    // Sessions remembered, those whose end failed included.
    std::size_t size() const noexcept { return m_sessions.size(); }

private:
    struct Session {
        uint32_t handle;
        std::string origin;
        ProvisioningTarget target;
        std::chrono::steady_clock::time_point started;
        bool open; // false once its end failed
    };
    bool Counts(const Session &s, std::chrono::steady_clock::time_point now) const noexcept;
    std::vector<Session>::iterator Find(uint32_t handle) noexcept;
    std::vector<Session>::const_iterator FindOpen(uint32_t handle) const noexcept;

    Clock m_now;
    // Oldest first. A few hundred entries at most: a scan costs less than the request.
    std::vector<Session> m_sessions;
};

} // namespace ovk

#endif
