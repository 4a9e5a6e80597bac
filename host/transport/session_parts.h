// The parts every connection of the host uses: made once the plug-in is loaded and its
// router exists, and outliving the last connection.
#ifndef OVKHOST_SESSION_PARTS_H
#define OVKHOST_SESSION_PARTS_H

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

struct SessionParts {
    SessionParts(const HostOptions &hostOptions, PluginLoader &loadedPlugin,
                 AccessPolicyHolder &accessLists, ConnectionRegistry &connections,
                 const StaticFiles &webRoot, WampRouter &wampRouter, EngineWatch &engineWatch)
        : options(hostOptions), plugin(loadedPlugin), access(accessLists), registry(connections),
          files(webRoot), router(wampRouter), engine(engineWatch) {}
    SessionParts(const SessionParts &) = delete;
    SessionParts &operator=(const SessionParts &) = delete;

    const HostOptions &options;
    PluginLoader &plugin;
    // The allowed origins and users; SIGHUP replaces them.
    AccessPolicyHolder &access;
    ConnectionRegistry &registry;
    const StaticFiles &files;
    WampRouter &router;
    // What the plug-in's answers told of the engine, for the admin status.
    EngineWatch &engine;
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
