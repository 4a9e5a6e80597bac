// What every connection of the host shares.
#ifndef OVKHOST_SERVER_CONTEXT_H
#define OVKHOST_SERVER_CONTEXT_H

#include <atomic>

namespace ovkhost {

struct HostOptions;
class PluginLoader;
class OriginPolicy;
class ConnectionRegistry;
class StaticFiles;
class UserPolicy;
class WampRouter;

struct ServerContext {
    const HostOptions *options = nullptr;
    PluginLoader *plugin = nullptr;
    const OriginPolicy *origins = nullptr;
    const UserPolicy *users = nullptr;
    ConnectionRegistry *registry = nullptr;
    const StaticFiles *files = nullptr;
    WampRouter *router = nullptr;
    // Set once at shutdown: connections finish their current request and close.
    std::atomic<bool> stopping{false};
};

} // namespace ovkhost

#endif
