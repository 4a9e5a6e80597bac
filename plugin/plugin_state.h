// The plug-in's process-wide state, every field of it in one list. The fields this layer
// owns are declared here; a lower layer declares its own (it cannot see this header), and
// the plug-in's exports hand each what it needs. "Host threads" are those that call the
// exports; "the event thread" is the engine's, which calls NFCEventCBFunc.
//
// Owned here:
// - g_requestMutex: held by ProcessRequest over the whole of a request, and by Initialize
//   and Finalize.
// - g_requestHandler: made by Initialize or the first health or data request, deleted by
//   Finalize, used by the request exports; host threads, under g_requestMutex.
// - g_eventCallback: written by Initialize, read by health and data requests, which hand it
//   to the engine; host threads, under g_requestMutex (but for health requests answered
//   alone, which only read it).
// - g_healthAnswersAlone: set by a health request that found the engine loaded and the
//   request log off, cleared by Finalize (host threads, under g_requestMutex); read by
//   ProcessRequest before it takes the lock: then a health request is answered without it.
// - g_registerRoute, g_registerNamedRoute, g_reservedServices: written by Initialize (a
//   host thread), read by nobody: Initialize calls the route services from its own copy of
//   the table, and the reserved slots are only kept.
// Owned below, set from here:
// - g_host, g_sendWampMessage (wamp/wamp_sender.h): written by Initialize through
//   SetWampSender (a host thread); read by the WAMP exports (host threads) and the event
//   publisher (the event thread).
// - g_engineEventForward (engine/nfc_events.h): written by health requests and by the data
//   request that makes the handler (host threads, under g_requestMutex); read by
//   NFCEventCBFunc (the event thread).
// Owned below, set there:
// - g_wampConnection (wamp/event_publisher.h): written by WampConnectionInitialize (host
//   threads, under the WAMP session lock); read by the WAMP exports and the event publisher
//   (the event thread).
// - g_wampSubscribed (wamp/event_publisher.h): written by SUBSCRIBE, UNSUBSCRIBE, GOODBYE
//   and WampConnectionFinalize (host threads, under the WAMP session lock); read by the
//   event publisher (the event thread).
// - g_nfcAppName (engine/nfc_events.h): written by API 21 and 22 (host threads, under
//   g_requestMutex); read by NFCEventCBFunc (the event thread); each access copies under a
//   lock of its own.
// - g_logEnabled (common/debug_log.h): switched on by the engine load (a host thread, under
//   g_requestMutex), never off; read by code without a request handler at hand: the event
//   path, the WAMP exports, the token store (any thread).
#ifndef OVK_PLUGIN_PLUGIN_STATE_H
#define OVK_PLUGIN_PLUGIN_STATE_H

#include "common/param_map.h"
#include "engine/nfc_events.h"
#include "ovkplug.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace ovk {

class TpxReqHandler;

// Host services. Only Initialize uses them; they are kept as the host handed them.
extern std::atomic<RegisterRouteFn> g_registerRoute;
extern std::atomic<RegisterNamedRouteFn> g_registerNamedRoute;
extern std::atomic<void *> g_reservedServices[4]; // slots 1, 2, 3, 6: stored, never called

// The one request handler; guarded by g_requestMutex, which is held over the whole of
// request handling (lazy creation, the engine load, the handler's tables).
extern TpxReqHandler *g_requestHandler;
extern std::mutex g_requestMutex;

// The plug-in's publisher of engine events, set by Initialize; health and data requests
// copy it into the engine event forward.
extern std::atomic<EventCallback> g_eventCallback;

// A health request needs neither the lock nor the engine: it is loaded, the log is off.
extern std::atomic<bool> g_healthAnswersAlone;

// Creates the request handler when there is none (caller holds g_requestMutex).
TpxReqHandler &EnsureRequestHandler();
// The request handler's log switch, or off without a handler (caller holds the lock).
bool RequestLogEnabled();

// The engine side of the two request routes, as the request layer calls them (caller
// holds g_requestMutex). The health request loads the engine; the data request runs one
// operation. Both create the handler when there is none and hand the engine the event
// callback: the health request every time, the data request when it created the handler.
bool LoadEngineForHealth();
// The health request's engine side once g_healthAnswersAlone is set, without the lock: hands
// the engine the event callback as a load would, and the engine is loaded.
bool HealthOfLoadedEngine();
ParamMap RunDataRequest(ParamMap request, const uint8_t *body, uint32_t bodyLength,
                        const char *origin);

} // namespace ovk

#endif
