// Publication of engine events to the subscribed WAMP connection.
#ifndef OVK_WAMP_EVENT_PUBLISHER_H
#define OVK_WAMP_EVENT_PUBLISHER_H

#include <atomic>
#include <cstdint>

namespace ovk {

// compat: one fixed id, announced in every SUBSCRIBED and used for every EVENT; the host
// maps it to ids of its own
inline constexpr int64_t kSubscriptionId = 7814135367LL;

// The connection the plug-in serves and whether a client is subscribed; read on the
// engine's event thread while WAMP messages change them.
extern std::atomic<uint64_t> g_wampConnection;
extern std::atomic<bool> g_wampSubscribed;

// (app name, event text length, event text, data text): sends
// [36,7814135367,1,{},[event,data]] when a client is subscribed.
void ovkplug_EventCbFunc(const char *app, uint32_t length, const char *eventText,
                         const char *dataText);

} // namespace ovk

#endif
