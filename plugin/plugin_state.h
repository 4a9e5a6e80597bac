// The process-wide state every part of the plug-in reaches through.
#ifndef OVK_PLUGIN_PLUGIN_STATE_H
#define OVK_PLUGIN_PLUGIN_STATE_H

#include "plugin/ovkplug.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace ovk {

class TpxReqHandler;

// Publisher of engine events: (app name, event text length, event text, data text).
using EventCallback = void (*)(const char *app, uint32_t length, const char *eventText,
                               const char *dataText);

// Host handle and services. The services are read from the engine's event thread and
// the WAMP threads while Initialize may write them, so each slot is atomic.
extern std::atomic<uint64_t> g_host;
extern std::atomic<RegisterRouteFn> g_registerRoute;
extern std::atomic<RegisterNamedRouteFn> g_registerNamedRoute;
extern std::atomic<SendWampMessageFn> g_sendWampMessage;
extern std::atomic<void *> g_reservedServices[4]; // slots 1, 2, 3, 6: stored, never called

// The one request handler; guarded by g_requestMutex, which is held over the whole of
// request handling (lazy creation, the engine load, the handler's tables).
extern TpxReqHandler *g_requestHandler;
extern std::mutex g_requestMutex;

// Set by Initialize; copied into the engine event forward by health and data requests.
extern std::atomic<EventCallback> g_eventCallback;
extern std::atomic<EventCallback> g_engineEventForward;

// Creates the request handler when there is none (caller holds g_requestMutex).
TpxReqHandler &EnsureRequestHandler();
// The request handler's log switch, or off without a handler (caller holds the lock).
bool RequestLogEnabled();

} // namespace ovk

#endif
