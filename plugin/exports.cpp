// The host-facing entry points for the plug-in's life and its HTTP traffic.
#include "ovkplug.h"

#include "common/debug_log.h"
#include "engine/tpx_req_handler.h"
#include "plugin/plugin_state.h"
#include "request/req_resp_handler.h"
#include "rules/plugin_routes.h"
#include "wamp/event_publisher.h"
#include "wamp/wamp_sender.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

// Every export is defined with the type a host resolves it as.
#define OVK_CHECK_EXPORT(name, core)                                                               \
    static_assert(std::is_same_v<decltype(&::name), name##Fn>, #name " differs from " #name "Fn");
OVKPLUG_EXPORTS(OVK_CHECK_EXPORT)
#undef OVK_CHECK_EXPORT

namespace ovk {
namespace {

using rules::kDataRoute;
using rules::kHealthRoute;
constexpr const char *kRoute = rules::kPluginRoute;
constexpr uint16_t kStatusOk = 200;
constexpr uint16_t kStatusBadRequest = 400;

// The allocator reports exhaustion with a text of its own.
const char *ExceptionText(const std::exception &e) {
    // compat: "bad allocation", the shortage text pages and log readers already match
    if (dynamic_cast<const std::bad_alloc *>(&e))
        return "bad allocation";
    return e.what();
}

enum class Route { Preflight, Data, Health, None };

// Where a request goes. compat: "OPTIONS" is exact and case-sensitive and answered before
// any routing ("options" is routed by its URL); the routes match anywhere in the URL, the
// data route before the health route.
Route ProcessRequestRouteOf(const char *method, const char *url) {
    if (method && std::strcmp(method, "OPTIONS") == 0)
        return Route::Preflight;
    const char *u = url ? url : "";
    if (std::strstr(u, kDataRoute))
        return Route::Data;
    if (std::strstr(u, kHealthRoute))
        return Route::Health;
    return Route::None;
}

// alone: a health request answered without g_requestMutex (g_healthAnswersAlone was set);
// it reads no handler state, and the request log is known to be off.
bool HandleRequest(const char *method, const char *url, const char *headers, uint32_t bodyLength,
                   const uint8_t *body, uint16_t *status, uint32_t *headerLength,
                   char **headerBlock, uint32_t *responseLength, char **responseBody,
                   bool alone = false) {
    auto RequestLogEnabled = [alone] { return !alone && ovk::RequestLogEnabled(); };
    bool log = false;
    try {
        log = RequestLogEnabled();
        // compat: the fixed log texts here and in the dispatcher keep their case and
        // wording; log readers match them
        DebugLog(log, "ovkplug", "OVKPLUG - Incoming processrequest");
        // compat: the header block is handed over before routing, also for OPTIONS and unknown
        // URLs; hosts free both buffers after every call
        ReqRespHandler::SetResponseHeaders(headerBlock, headerLength);
        Route route = ProcessRequestRouteOf(method, url);
        if (route == Route::Preflight) {
            *status = kStatusOk;
            return true;
        }
        const char *u = url ? url : "";
        if (route == Route::Data) {
            if (ReqRespHandler::DataResponse(u, headers, body, bodyLength, RequestLogEnabled(),
                                             &RunDataRequest, responseBody, responseLength)) {
                // compat: 200 whatever the engine said; pages read the verdict in the body
                *status = kStatusOk;
                DebugLog(RequestLogEnabled(), "ovkplug", "processrequest for data return success");
                return true;
            }
        } else if (route == Route::Health) {
            ReqRespHandler::HealthResponse(alone ? &HealthOfLoadedEngine : &LoadEngineForHealth,
                                           responseBody, responseLength);
            *status = kStatusOk;
            DebugLog(RequestLogEnabled(), "ovkplug", "processrequest for health return success");
            return true;
        }
    } catch (const std::exception &e) {
        try {
            ReqRespHandler::ErrorResponse(ExceptionText(e), responseBody, responseLength);
        } catch (...) {
            // No memory even for the failure body: the request fails with status only.
        }
    }
    DebugLog(RequestLogEnabled(), "ovkplug", "processrequest return failure %d",
             static_cast<int>(kStatusBadRequest));
    *status = kStatusBadRequest;
    return false;
}

} // namespace
} // namespace ovk

using namespace ovk;

extern "C" bool Initialize(uint64_t host, const HostServices *services) {
    try {
        std::lock_guard<std::mutex> lock(g_requestMutex);
        HostServices table{};
        if (services)
            table = *services;
        SetWampSender(host, table.SendWampMessage);
        g_registerRoute.store(table.RegisterRoute);
        g_reservedServices[0].store(table.reserved1);
        g_reservedServices[1].store(table.reserved2);
        g_reservedServices[2].store(table.reserved3);
        g_registerNamedRoute.store(table.RegisterNamedRoute);
        g_reservedServices[3].store(table.reserved6);

        bool registered = table.RegisterRoute && table.RegisterRoute(host, kRoute);
        // compat: the named route is registered even when RegisterRoute refused
        if (table.RegisterNamedRoute)
            table.RegisterNamedRoute(host, kRoute, kRoute);
        if (!registered)
            return false;
        // A handler made on demand by an earlier request is kept: replacing it would
        // leak it together with its loaded engine.
        if (!g_requestHandler)
            g_requestHandler = new TpxReqHandler();
        g_eventCallback.store(&ovkplug_EventCbFunc);
        return true;
    } catch (...) {
        return false;
    }
}

extern "C" void Finalize(void) {
    try {
        std::lock_guard<std::mutex> lock(g_requestMutex);
        g_healthAnswersAlone.store(false);
        if (!g_requestHandler)
            return;
        g_requestHandler->UnloadEngine();
        delete g_requestHandler;
        g_requestHandler = nullptr;
    } catch (...) {
    }
}

extern "C" bool FreeMem(void *buffer) {
    std::free(buffer);
    return true;
}

extern "C" bool ProcessRequest(const char *method, const char *url, const char *headers,
                               uint32_t bodyLength, const uint8_t *body, uint16_t *status,
                               uint32_t *headerLength, char **headerBlock, uint32_t *responseLength,
                               char **responseBody) {
    if (!status || !headerLength || !headerBlock || !responseLength || !responseBody)
        return false;
    try {
        // With the engine loaded a health probe needs nothing a request in the engine holds.
        if (g_healthAnswersAlone.load() && ProcessRequestRouteOf(method, url) == Route::Health)
            return HandleRequest(method, url, headers, bodyLength, body, status, headerLength,
                                 headerBlock, responseLength, responseBody, true);
        std::lock_guard<std::mutex> lock(g_requestMutex);
        return HandleRequest(method, url, headers, bodyLength, body, status, headerLength,
                             headerBlock, responseLength, responseBody);
    } catch (...) {
        *status = kStatusBadRequest;
        return false;
    }
}
