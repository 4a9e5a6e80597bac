#include "host/startup/host_start.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "host/admin/admin_routes.h"
#include "host/admin/admin_server.h"
#include "host/admin/metrics_server.h"
#include "host/admission/access_policy.h"
#include "host/admission/settings_reload.h"
#include "host/base/host_limits.h"
#include "host/base/host_log.h"
#include "host/base/options.h"
#include "host/bridge/plugin_loader.h"
#include "host/router/wamp_router.h"
#include "host/service/service_manager.h"
#include "host/telemetry/admin_events.h"
#include "host/telemetry/engine_watch.h"
#include "host/telemetry/refusal_log.h"
#include "host/transport/connections.h"
#include "host/transport/loopback_twin.h"
#include "host/transport/server.h"
#include "host/transport/server_binding.h"
#include "host/transport/session_parts.h"
#include "host/transport/static_files.h"
#include "rules/admin_socket_path.h"

namespace ovkhost {
namespace {

using tcp = boost::asio::ip::tcp;
using boost::asio::ip::address;

// Thrown once a part that cannot be made has logged why: the parts made so far go, in
// the reverse order, and the host exits with the code.
struct StartFailure {
    int exitCode;
};

[[noreturn]] void FailStart(int exitCode, const std::string &message) {
    LogError(message);
    throw StartFailure{exitCode};
}

std::string HostPort(const address &at, std::uint16_t port) {
    std::string host = at.to_string();
    if (at.is_v6())
        host = "[" + host + "]";
    return host + ":" + std::to_string(port);
}

std::string Url(const address &at, std::uint16_t port) {
    return "http://" + HostPort(at, port);
}

// The sockets the service manager passed; none when it did not start the host.
std::vector<int> PassedSockets(const HostOptions &options) {
    std::string error;
    std::vector<int> fds = TakeListenSockets(error);
    if (!error.empty())
        FailStart(kExitStartFailure, error);
    if (!fds.empty() && options.listenGiven)
        LogInfo("--listen is ignored: the service manager passed the listening socket");
    return fds;
}

// The address of --listen: a loopback one unless remote peers are allowed.
address AskedAddress(const HostOptions &options, bool activated) {
    std::string hostText = options.listenHost == "localhost" ? "127.0.0.1" : options.listenHost;
    boost::system::error_code ec;
    address asked = boost::asio::ip::make_address(hostText, ec);
    if (ec)
        FailStart(kExitUsage,
                  "--listen needs an IP address (or localhost), not '" + options.listenHost + "'");
    if (!activated && !asked.is_loopback() && !options.allowRemote)
        FailStart(kExitUsage, "refusing to listen on " + asked.to_string() +
                                  ": it is not a loopback address; add --allow-remote to permit "
                                  "that");
    return asked;
}

StaticFiles WebRoot(const HostOptions &options) {
    StaticFiles files(options.webRoot);
    if (options.webRoot && files.Root().empty())
        FailStart(kExitStartFailure, "the web root " + *options.webRoot + " does not exist");
    return files;
}

// The sockets the service manager passed, each loopback unless remote peers are allowed,
// all on one port (the host's own origins name one).
bool AdoptSockets(ServerBinding &binding, const std::vector<int> &fds, bool allowRemote,
                  std::string &error) {
    for (int fd : fds)
        if (!binding.Adopt(fd, error))
            return false;
    const auto endpoints = binding.LocalEndpoints();
    for (const auto &endpoint : endpoints) {
        if (!endpoint.address().is_loopback() && !allowRemote) {
            error = "refusing to serve the socket passed by the service manager on " +
                    endpoint.address().to_string() +
                    ": it is not a loopback address; add --allow-remote to permit that";
            return false;
        }
        if (endpoint.port() != endpoints.front().port()) {
            error = "the sockets passed by the service manager listen on different ports (" +
                    std::to_string(endpoints.front().port()) + ", " +
                    std::to_string(endpoint.port()) + "); ovkhost serves one port";
            return false;
        }
    }
    return true;
}

// Where the host is reached, once its listeners are bound or adopted.
struct Reach {
    address at;
    std::uint16_t port = 0;
    std::vector<UnheldAddress> unheld; // the loopback twins it does not listen on
    ListenFrame frame;
};

Reach Bind(ServerBinding &binding, const std::vector<int> &passed, const address &asked,
           const HostOptions &options) {
    std::string error;
    const bool activated = !passed.empty();
    if (activated ? !AdoptSockets(binding, passed, options.allowRemote, error)
                  : !binding.Listen({asked, options.listenPort}, error))
        FailStart(kExitStartFailure, error);
    Reach reach;
    reach.at = activated ? binding.LocalEndpoint().address() : asked;
    reach.port = binding.Port();
    reach.unheld = activated ? MissingTwins(binding.LocalEndpoints(),
                                            "the service manager passed no socket for it")
                             : binding.Unheld();
    // The host's own origins name the address as it is reached: as given on the command
    // line, or the passed socket's own; and only the loopback addresses it holds.
    reach.frame = {activated ? reach.at.to_string() : options.listenHost, reach.port,
                   reach.at.is_loopback(), binding.Hold()};
    return reach;
}

std::shared_ptr<const AccessPolicy> LoadAccess(const HostOptions &options,
                                               const ListenFrame &frame) {
    std::string error;
    auto access = LoadAccessPolicy(options, frame, false, error);
    if (!access)
        FailStart(kExitStartFailure, error);
    return access;
}

// At --admin-socket, else in XDG_RUNTIME_DIR. Only a path the user gave stops the start
// when it cannot be used: the web service is what matters.
void OpenAdmin(AdminSocket &socket, const HostOptions &options) {
    std::optional<std::string> path =
        options.adminSocket ? options.adminSocket : ovk::rules::DefaultAdminSocketPath();
    if (!path) {
        LogInfo("no admin interface: XDG_RUNTIME_DIR is not set; give --admin-socket PATH for "
                "one");
        return;
    }
    std::string message;
    switch (socket.Open(*path, message)) {
    case AdminSocket::OpenResult::Listening:
        LogInfo("admin interface on " + *path);
        break;
    case AdminSocket::OpenResult::Taken:
        LogWarning(message);
        break;
    case AdminSocket::OpenResult::Failed:
        if (options.adminSocket)
            FailStart(kExitStartFailure, message);
        // The default place (su may keep another user's XDG_RUNTIME_DIR) must not keep
        // the web service from starting.
        if (message.find("--admin-socket") == std::string::npos)
            message += "; give --admin-socket PATH for one";
        LogWarning("no admin interface: " + message);
        break;
    }
}

// The listener of --metrics-listen, on a loopback address only: the metrics tell how the
// host is used, which is its user's business, not the network's.
void OpenMetrics(MetricsListener &listener, const HostOptions &options) {
    if (!options.metricsHost)
        return;
    const std::string &host = *options.metricsHost;
    boost::system::error_code ec;
    address at = boost::asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec || !at.is_loopback())
        FailStart(kExitUsage,
                  "--metrics-listen needs a loopback address (127.0.0.1, ::1 or localhost), not '" +
                      host + "'");
    std::string error;
    if (!listener.Listen({at, options.metricsPort}, error))
        FailStart(kExitStartFailure, error);
}

StartFacts DescribeStart(const ServerBinding &binding, const Reach &reach, bool activated,
                         const AdminSocket &admin) {
    StartFacts facts;
    facts.listen = HostPort(reach.at, reach.port);
    for (const auto &endpoint : binding.LocalEndpoints())
        facts.listening.push_back(HostPort(endpoint.address(), endpoint.port()));
    for (const UnheldAddress &missing : reach.unheld)
        facts.notListening.emplace_back(missing.address, missing.reason);
    facts.socketActivated = activated;
    facts.adminSocket = admin.Path();
    return facts;
}

void LoadPlugin(PluginLoader &plugin, const std::string &path) {
    std::string error;
    std::vector<std::string> warnings;
    if (!plugin.Load(path, error, warnings))
        FailStart(kExitStartFailure, error);
    for (const std::string &warning : warnings)
        LogWarning(warning);
}

WampRouterLimits RouterLimits(const HostOptions &options) {
    WampRouterLimits limits;
    limits.callTimeout = options.callTimeout;
    limits.cardHoldGrace = options.cardHoldGrace;
    return limits;
}

// Readers of the admin event stream coming and going change what the router taps, until
// the router goes: admin sessions still queued in the I/O context end after it.
class WatchersHook {
public:
    explicit WatchersHook(WampRouter &router) {
        AdminEvents().SetReadersChanged([&router] { router.WatchersChanged(); });
    }
    WatchersHook(const WatchersHook &) = delete;
    WatchersHook &operator=(const WatchersHook &) = delete;
    ~WatchersHook() { AdminEvents().SetReadersChanged(nullptr); }
};

// The plug-in given its services and initialized; it serves one WAMP connection: the
// host's, for every session.
void StartPlugin(PluginLoader &plugin, WampRouter &router) {
    std::string error;
    if (!plugin.Initialize(router, error))
        FailStart(kExitStartFailure, error);
    if (plugin.Exports().HasWamp())
        router.Start();
}

// Said once at the start: which of the host's own origins it does not allow, and why.
std::string UnheldTwinWarning(const UnheldAddress &missing, const ListenFrame &frame) {
    std::string origins;
    for (const auto &unheld : OriginsNotHeld(frame.hold, frame.port))
        origins += (origins.empty() ? "" : " and ") + unheld.origin;
    return "not listening on " + missing.address + " (" + missing.reason + "): " + origins +
           " are not allowed as the host's own origins, since another program may serve "
           "pages there";
}

// What the host serves, and under which rules, once the plug-in is loaded.
void LogServed(const HostOptions &options, const PluginLoader &plugin, const AccessPolicy &access,
               const Reach &reach, const StaticFiles &files) {
    LogInfo("plug-in loaded from " + options.pluginPath);
    std::vector<std::string> routes = plugin.Routes();
    if (routes.empty())
        LogWarning("the plug-in registered no route");
    for (const std::string &route : routes)
        LogInfo("route /" + route);
    if (access.origins.AllowsEveryOrigin())
        LogWarning("the allowed origins hold \"*\": every web site the user visits can use the "
                   "security engine through this host");
    LogInfo("allowed origins: " + OriginList(access.origins));
    for (const UnheldAddress &missing : reach.unheld)
        LogWarning(UnheldTwinWarning(missing, reach.frame));
    for (const std::string &warning : UnheldOriginWarnings(access, reach.frame))
        LogWarning(warning);
    LogInfo("allowed users: " + UserList(access.users));
    if (!reach.at.is_loopback())
        LogWarning("listening on an address that is not loopback: connections from other machines "
                   "are served whatever user sends them; only those of this machine are checked");
    if (!files.Root().empty())
        LogInfo("serving files from " + files.Root());
}

// The idle exit of a socket-activated host; nothing for one started otherwise.
std::chrono::seconds IdleExit(Server &server, const HostOptions &options, bool activated) {
    std::chrono::seconds idleExit = options.idleExit.value_or(kDefaultIdleExit);
    if (activated)
        server.SetIdleExit(idleExit);
    else if (options.idleExit)
        LogInfo("--idle-exit is ignored: the host was not started by socket activation");
    return idleExit;
}

void LogListening(const ServerBinding &binding, const MetricsListener &metrics, bool activated,
                  std::chrono::seconds idleExit) {
    if (metrics.Listening()) {
        tcp::endpoint at = metrics.LocalEndpoint();
        LogInfo("metrics on " + Url(at.address(), at.port()) + "/metrics");
    }
    for (const auto &endpoint : binding.LocalEndpoints())
        LogInfo("listening on " + Url(endpoint.address(), endpoint.port()));
    if (activated)
        LogInfo(idleExit.count() > 0
                    ? "socket-activated; stopping after " + std::to_string(idleExit.count()) +
                          " s with no connection"
                    : "socket-activated; never stopping for being idle");
}

int Serve(const HostOptions &options) {
    // Before the plug-in is loaded.
    const std::vector<int> passed = PassedSockets(options);
    const bool activated = !passed.empty();
    const address asked = AskedAddress(options, activated);
    const StaticFiles files = WebRoot(options);
    boost::asio::io_context ioc(static_cast<int>(options.threads));
    ConnectionRegistry registry(options.maxConnections);
    EngineWatch engine;
    ServerBinding binding(ioc);
    const Reach reach = Bind(binding, passed, asked, options);
    const std::shared_ptr<const AccessPolicy> policy = LoadAccess(options, reach.frame);
    AccessPolicyHolder access(policy);
    AdminSocket adminSocket(ioc);
    OpenAdmin(adminSocket, options);
    const StartFacts facts = DescribeStart(binding, reach, activated, adminSocket);
    MetricsListener metricsListener(ioc);
    OpenMetrics(metricsListener, options);

    // The plug-in and what serves it.
    PluginLoader plugin;
    LoadPlugin(plugin, options.pluginPath);
    PluginWampPort wampPort(plugin);
    // A refused session's line shares the refusal log's budget of its origin, so a page
    // opening sessions in a loop cannot flood the log.
    WampRouter router(
        wampPort, RouterLimits(options), [](const std::string &text) { LogInfo(text); },
        [](const std::optional<std::string> &origin, const std::string &peer,
           const std::string &line) {
            LogRefusal(RefusalReason::Limits, RefusalSource(origin, peer), RefusalLogLevel::Info,
                       line);
        });
    HostRouterObserver routerObserver;
    router.SetObserver(&routerObserver);
    const WatchersHook watchersHook(router);
    StartPlugin(plugin, router);
    LogServed(options, plugin, *policy, reach, files);
    const std::string status = "serving " + Url(reach.at, reach.port);
    SettingsReloader reloader(options, access, reach.frame, status);
    SessionParts sessions(options, plugin, access, registry, files, router, engine);
    Server server(binding, sessions);
    AdminParts adminParts{sessions, reloader, facts};
    AdminServer admin(adminSocket, adminParts);
    MetricsServer metrics(metricsListener, adminParts);

    server.SetReloadHandler([&reloader] { reloader.Reload("received SIGHUP"); });
    server.SetStopHandler([&admin, &metrics] {
        admin.Stop();
        metrics.Stop();
    });
    const std::chrono::seconds idleExit = IdleExit(server, options, activated);
    server.Start();
    admin.Start();
    metrics.Start();
    LogListening(binding, metricsListener, activated, idleExit);
    NotifyReady(status);
    server.Run(options.threads);

    router.Finish();
    plugin.Finalize();
    LogInfo("stopped");
    return 0;
}

} // namespace

int RunHost(const HostOptions &options) {
    try {
        return Serve(options);
    } catch (const StartFailure &failure) {
        return failure.exitCode;
    }
}

} // namespace ovkhost
