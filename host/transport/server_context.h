// What every connection of the host shares.
#ifndef OVKHOST_SERVER_CONTEXT_H
#define OVKHOST_SERVER_CONTEXT_H

#include <atomic>

#include "host/admission/access_policy.h"
#include "host/base/short_lock.h"

namespace ovkhost {

struct HostOptions;
class PluginLoader;
class ConnectionRegistry;
class StaticFiles;
class WampRouter;
class EngineWatch;

struct ServerContext {
    const HostOptions *options = nullptr;
    PluginLoader *plugin = nullptr;
    // The allowed origins and users; SIGHUP replaces them.
    AccessPolicyHolder access;
    ConnectionRegistry *registry = nullptr;
    const StaticFiles *files = nullptr;
    WampRouter *router = nullptr;
    // What the plug-in's answers told of the engine, for the admin status.
    EngineWatch *engine = nullptr;
    // Held over each request of the plug-in's routes together with what the host notes
    // of its answer (whose card events they are), so that the host notes the answers in
    // the order the plug-in gave them. The plug-in runs one request at a time anyway, so
    // under load the threads queue here for the length of one plug-in call.
    ShortLock pluginRouteOrder;
    // Set once at shutdown: connections finish their current request and close.
    std::atomic<bool> stopping{false};
};

} // namespace ovkhost

#endif
