/*
 * Defines the plug-in's shared state and runs health and data requests on a single request
 * handler, which is created on demand so that requests arriving before Initialize are served too.
 */
#include "plugin/plugin_state.h"

#include "engine/tpx_req_handler.h"

#include <utility>

namespace ovk {

std::atomic<RegisterRouteFn> g_registerRoute{nullptr};
std::atomic<RegisterNamedRouteFn> g_registerNamedRoute{nullptr};
std::atomic<void *> g_reservedServices[4] = {};

TpxReqHandler *g_requestHandler = nullptr;
std::mutex g_requestMutex;

std::atomic<EventCallback> g_eventCallback{nullptr};
std::atomic<bool> g_healthAnswersAlone{false};

// The reference is good only until Finalize deletes the handler, so don't keep it after releasing
// the lock.
TpxReqHandler &EnsureRequestHandler() {
    if (!g_requestHandler)
        g_requestHandler = new TpxReqHandler();
    return *g_requestHandler;
}

bool RequestLogEnabled() {
    return g_requestHandler && g_requestHandler->LogEnabled();
}

bool LoadEngineForHealth() {
    TpxReqHandler &handler = EnsureRequestHandler();
    // Stored before the load, so an event raised while the engine loads already finds the
    // callback.
    g_engineEventForward.store(g_eventCallback.load());
    bool loaded = handler.LoadEngine();
    // Once loaded the engine stays so, and its log switch with it, until Finalize.
    g_healthAnswersAlone.store(loaded && !handler.LogEnabled());
    return loaded;
}

bool HealthOfLoadedEngine() {
    // Touches atomics only: without the lock, Finalize could be deleting g_requestHandler at this
    // moment.
    g_engineEventForward.store(g_eventCallback.load());
    return true;
}

ParamMap RunDataRequest(ParamMap request, const uint8_t *body, uint32_t bodyLength,
                        const char *origin) {
    if (!g_requestHandler) {
        EnsureRequestHandler();
        g_engineEventForward.store(g_eventCallback.load());
    }
    return g_requestHandler->ProcessRequest(std::move(request), body, bodyLength, origin);
}

} // namespace ovk
