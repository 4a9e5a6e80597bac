#include "plugin/plugin_state.h"

#include "engine/tpx_req_handler.h"

namespace ovk {

std::atomic<uint64_t> g_host{0};
std::atomic<RegisterRouteFn> g_registerRoute{nullptr};
std::atomic<RegisterNamedRouteFn> g_registerNamedRoute{nullptr};
std::atomic<SendWampMessageFn> g_sendWampMessage{nullptr};
std::atomic<void *> g_reservedServices[4] = {};

TpxReqHandler *g_requestHandler = nullptr;
std::mutex g_requestMutex;

std::atomic<EventCallback> g_eventCallback{nullptr};
std::atomic<EventCallback> g_engineEventForward{nullptr};

TpxReqHandler &EnsureRequestHandler() {
    if (!g_requestHandler)
        g_requestHandler = new TpxReqHandler();
    return *g_requestHandler;
}

bool RequestLogEnabled() { return g_requestHandler && g_requestHandler->LogEnabled(); }

} // namespace ovk
