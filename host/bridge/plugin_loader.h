// The plug-in library: opened once, its exports resolved into one table, the seven-slot
// HostServices table offered to it, its routes recorded.
#ifndef OVKHOST_PLUGIN_LOADER_H
#define OVKHOST_PLUGIN_LOADER_H

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/router/wamp_router.h"
#include "ovkplug.h"

namespace ovkhost {

// One member per export of the list in ovkplug.h, named and typed as there. Those that
// are not core may be absent while the plug-in is being built up; the host then answers
// their traffic 501.
struct PluginExports {
#define OVKHOST_EXPORT_MEMBER(name, core) name##Fn name = nullptr;
    OVKPLUG_EXPORTS(OVKHOST_EXPORT_MEMBER)
#undef OVKHOST_EXPORT_MEMBER

    bool HasWamp() const {
        return WampConnectionInitialize && WampConnectionFinalize && WampMessageReceive;
    }
};

class PluginLoader {
public:
    PluginLoader() = default;
    PluginLoader(const PluginLoader &) = delete;
    PluginLoader &operator=(const PluginLoader &) = delete;
    ~PluginLoader();

    // dlopen and dlsym. A missing core export fails; a missing optional one adds a
    // line to warnings.
    bool Load(const std::string &path, std::string &error, std::vector<std::string> &warnings);

    // Offers the services (SendWampMessage reaches router) and calls Initialize.
    // Only one plug-in is initialised per process at a time.
    bool Initialize(WampRouter &router, std::string &error);
    // Calls Finalize once, after Initialize succeeded.
    void Finalize();

    const PluginExports &Exports() const { return m_exports; }

    // True when target ("/route...") lies under a registered route: the route followed
    // by the end, '/' or '?'.
    bool MatchesRoute(std::string_view target) const;
    std::vector<std::string> Routes() const;

    // Service slots; called by the C entry points of the table.
    bool RecordRoute(const char *route);
    bool RecordNamedRoute(const char *name, const char *route);
    bool SendWamp(std::uint64_t connection, std::uint32_t length, const char *text);

private:
    void *m_handle = nullptr;
    std::string m_path;
    PluginExports m_exports;
    WampRouter *m_router = nullptr;
    bool m_initialized = false;
    mutable std::mutex m_routesMutex;
    std::vector<std::string> m_routes;
    std::vector<std::pair<std::string, std::string>> m_namedRoutes;
};

// The router's way to the plug-in's WAMP exports; an exception of the plug-in stops here.
class PluginWampPort : public WampPluginPort {
public:
    explicit PluginWampPort(const PluginLoader &plugin) : m_plugin(plugin) {}
    void Open(std::uint64_t connection) noexcept override;
    void Close(std::uint64_t connection) noexcept override;
    void Deliver(std::uint64_t connection, const std::string &message) noexcept override;

private:
    const PluginLoader &m_plugin;
};

} // namespace ovkhost

#endif
