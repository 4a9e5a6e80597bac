#include "host/bridge/plugin_loader.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <random>

#include "host/base/host_log.h"

namespace ovkhost {
namespace {

// The one plug-in the services serve, and the handle it was given; a call with another
// handle is refused.
std::atomic<PluginLoader *> g_loader{nullptr};
std::atomic<std::uint64_t> g_hostHandle{0};

PluginLoader *LoaderFor(std::uint64_t host) {
    PluginLoader *loader = g_loader.load();
    if (!loader || host != g_hostHandle.load())
        return nullptr;
    return loader;
}

extern "C" {

// Exceptions must not cross back into the plug-in: each slot ends in a catch-all.
static bool HostRegisterRoute(uint64_t host, const char *route) {
    try {
        PluginLoader *loader = LoaderFor(host);
        return loader && loader->RecordRoute(route);
    } catch (...) {
        return false;
    }
}

static bool HostRegisterNamedRoute(uint64_t host, const char *name, const char *route) {
    try {
        PluginLoader *loader = LoaderFor(host);
        return loader && loader->RecordNamedRoute(name, route);
    } catch (...) {
        return false;
    }
}

static bool HostSendWampMessage(uint64_t host, uint64_t connection, uint32_t length,
                                const char *text) {
    try {
        PluginLoader *loader = LoaderFor(host);
        return loader && loader->SendWamp(connection, length, text);
    } catch (...) {
        return false;
    }
}

} // extern "C"

std::string NormalisedRoute(const char *route) {
    std::string text = route ? route : "";
    while (!text.empty() && text.front() == '/')
        text.erase(text.begin());
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

template <typename Fn> bool Resolve(void *handle, const char *name, Fn &out) {
    dlerror();
    void *symbol = dlsym(handle, name);
    if (!symbol)
        return false;
    out = reinterpret_cast<Fn>(symbol);
    return true;
}

} // namespace

PluginLoader::~PluginLoader() {
    Finalize();
    if (m_handle)
        dlclose(m_handle);
}

bool PluginLoader::Load(const std::string &path, std::string &error,
                        std::vector<std::string> &warnings) {
    m_path = path;
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        const char *why = dlerror();
        error = "cannot load the plug-in " + path + ": " + (why ? why : "unknown reason");
        return false;
    }
    struct Resolved {
        const char *name;
        bool core;
        bool found;
    };
#define OVKHOST_RESOLVE(name, core) {#name, (core) != 0, Resolve(m_handle, #name, m_exports.name)},
    const Resolved resolved[] = {OVKPLUG_EXPORTS(OVKHOST_RESOLVE)};
#undef OVKHOST_RESOLVE
    for (const Resolved &r : resolved) {
        if (r.core && !r.found) {
            error = "the plug-in " + path + " lacks the export " + r.name;
            dlclose(m_handle);
            m_handle = nullptr;
            m_exports = PluginExports();
            return false;
        }
    }
    // Of the others, AuthenticateToken serves POST /token and the rest serve /wamp.
    std::vector<std::string> missingWamp;
    for (const Resolved &r : resolved) {
        if (r.core || r.found)
            continue;
        if (std::string_view(r.name) == "AuthenticateToken")
            warnings.push_back("the plug-in lacks the export AuthenticateToken; POST /token is "
                               "answered 501");
        else
            missingWamp.emplace_back(r.name);
    }
    if (!missingWamp.empty()) {
        std::string names;
        for (const auto &n : missingWamp)
            names += (names.empty() ? "" : ", ") + n;
        warnings.push_back("the plug-in lacks the export" +
                           std::string(missingWamp.size() > 1 ? "s " : " ") + names +
                           "; WebSocket upgrades on /wamp are answered 501");
        m_exports.WampConnectionInitialize = nullptr;
        m_exports.WampConnectionFinalize = nullptr;
        m_exports.WampMessageReceive = nullptr;
    }
    return true;
}

bool PluginLoader::Initialize(WampRouter &router, std::string &error) {
    if (!m_handle) {
        error = "no plug-in is loaded";
        return false;
    }
    PluginLoader *expected = nullptr;
    if (!g_loader.compare_exchange_strong(expected, this)) {
        error = "another plug-in is already initialised in this process";
        return false;
    }
    m_router = &router;
    std::random_device seed;
    std::uint64_t handle = 0;
    while (handle == 0)
        handle = (static_cast<std::uint64_t>(seed()) << 32) ^ seed();
    g_hostHandle = handle;

    // The plug-in copies the table during the call, so a local one serves.
    HostServices services{};
    services.RegisterRoute = &HostRegisterRoute;
    services.RegisterNamedRoute = &HostRegisterNamedRoute;
    services.SendWampMessage = &HostSendWampMessage;
    bool ok = false;
    try {
        ok = m_exports.Initialize(handle, &services);
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        error = "the plug-in's Initialize returned false";
        g_loader = nullptr;
        g_hostHandle = 0;
        m_router = nullptr;
        return false;
    }
    m_initialized = true;
    return true;
}

void PluginLoader::Finalize() {
    if (!m_initialized)
        return;
    m_initialized = false;
    try {
        m_exports.Finalize();
    } catch (...) {
        LogError("the plug-in's Finalize threw an exception");
    }
    g_loader = nullptr;
    g_hostHandle = 0;
    m_router = nullptr;
}

bool PluginLoader::MatchesRoute(std::string_view target) const {
    if (target.empty() || target.front() != '/')
        return false;
    target.remove_prefix(1);
    std::lock_guard<std::mutex> lock(m_routesMutex);
    for (const std::string &route : m_routes) {
        if (target.size() < route.size() || target.compare(0, route.size(), route) != 0)
            continue;
        if (target.size() == route.size())
            return true;
        char next = target[route.size()];
        if (next == '/' || next == '?')
            return true;
    }
    return false;
}

std::vector<std::string> PluginLoader::Routes() const {
    std::lock_guard<std::mutex> lock(m_routesMutex);
    return m_routes;
}

bool PluginLoader::RecordRoute(const char *route) {
    std::string text = NormalisedRoute(route);
    if (text.empty()) {
        // An empty route would swallow every URL, /wamp and the web root included.
        LogWarning("the plug-in registered an empty route; ignored");
        return false;
    }
    std::lock_guard<std::mutex> lock(m_routesMutex);
    if (std::find(m_routes.begin(), m_routes.end(), text) == m_routes.end())
        m_routes.push_back(text);
    return true;
}

bool PluginLoader::RecordNamedRoute(const char *name, const char *route) {
    std::string routeText = NormalisedRoute(route);
    if (routeText.empty()) {
        LogWarning("the plug-in registered an empty named route; ignored");
        return false;
    }
    std::lock_guard<std::mutex> lock(m_routesMutex);
    m_namedRoutes.emplace_back(name ? name : "", routeText);
    if (std::find(m_routes.begin(), m_routes.end(), routeText) == m_routes.end())
        m_routes.push_back(routeText);
    return true;
}

bool PluginLoader::SendWamp(std::uint64_t connection, std::uint32_t length, const char *text) {
    if (!m_router || (!text && length > 0))
        return false;
    // The text is the plug-in's and is freed when this call returns: the router copies
    // what it queues.
    return m_router->FromPlugin(connection, std::string_view(text ? text : "", length));
}

void PluginWampPort::Open(std::uint64_t connection) noexcept {
    try {
        m_plugin.Exports().WampConnectionInitialize(connection, false, 0);
    } catch (...) {
        LogError("the plug-in's WampConnectionInitialize threw an exception");
    }
}

void PluginWampPort::Close(std::uint64_t connection) noexcept {
    try {
        m_plugin.Exports().WampConnectionFinalize(connection);
    } catch (...) {
        LogError("the plug-in's WampConnectionFinalize threw an exception");
    }
}

void PluginWampPort::Deliver(std::uint64_t connection, const std::string &message) noexcept {
    try {
        m_plugin.Exports().WampMessageReceive(
            connection, static_cast<std::uint32_t>(message.size()), message.data());
    } catch (...) {
        LogError("the plug-in's WampMessageReceive threw an exception");
    }
}

} // namespace ovkhost
