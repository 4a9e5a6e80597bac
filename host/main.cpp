// ovkhost: loads the plug-in and serves it to web pages on a loopback address.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "host/admin/admin_routes.h"
#include "host/admin/admin_server.h"
#include "host/admin/metrics_server.h"
#include "host/admission/access_policy.h"
#include "host/admission/origin_policy.h"
#include "host/admission/settings_reload.h"
#include "host/admission/user_policy.h"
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
#include "host/transport/server_context.h"
#include "host/transport/static_files.h"
#include "rules/admin_socket_path.h"
#include "rules/installed_plugin.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitStartFailure = 1;

std::string HostPort(const boost::asio::ip::address &address, std::uint16_t port) {
    std::string host = address.to_string();
    if (address.is_v6())
        host = "[" + host + "]";
    return host + ":" + std::to_string(port);
}

std::string Url(const boost::asio::ip::address &address, std::uint16_t port) {
    return "http://" + HostPort(address, port);
}

// The sockets the service manager passed, each loopback unless remote peers are allowed,
// all on one port (the host's own origins name one).
bool AdoptSockets(ovkhost::Server &server, const std::vector<int> &fds, bool allowRemote,
                  std::string &error) {
    for (int fd : fds)
        if (!server.Adopt(fd, error))
            return false;
    const auto endpoints = server.LocalEndpoints();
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

// Said once at the start: which of the host's own origins it does not allow, and why.
std::string UnheldTwinWarning(const ovkhost::UnheldAddress &missing,
                              const ovkhost::ListenFrame &frame) {
    std::string origins;
    for (const auto &unheld : ovkhost::OriginsNotHeld(frame.hold, frame.port))
        origins += (origins.empty() ? "" : " and ") + unheld.origin;
    return "not listening on " + missing.address + " (" + missing.reason + "): " + origins +
           " are not allowed as the host's own origins, since another program may serve "
           "pages there";
}

using tcp = boost::asio::ip::tcp;

// The listener of --metrics-listen, on a loopback address only: the metrics tell how the
// host is used, which is its user's business, not the network's. 0, or the exit code.
int OpenMetrics(boost::asio::io_context &ioc, ovkhost::AdminFacts &facts,
                const ovkhost::HostOptions &options, std::optional<ovkhost::MetricsServer> &metrics,
                std::string &error) {
    const std::string &host = *options.metricsHost;
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec || !address.is_loopback()) {
        error = "--metrics-listen needs a loopback address (127.0.0.1, ::1 or localhost), not '" +
                host + "'";
        return kExitUsage;
    }
    metrics.emplace(ioc, facts);
    return metrics->Listen({address, options.metricsPort}, error) ? 0 : kExitStartFailure;
}

int Run(int argc, char **argv) {
    using namespace ovkhost;
    std::signal(SIGPIPE, SIG_IGN);
    // SIGHUP reloads once the server watches for it; until then it must not end the host.
    std::signal(SIGHUP, SIG_IGN);

    std::string error;
    auto parsed = ParseOptions(argc, argv, error);
    if (!parsed) {
        LogError(error);
        return kExitUsage;
    }
    HostOptions &options = *parsed;
    if (options.help) {
        std::fputs(HelpText(ovk::rules::InstalledPluginPath()).c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(VersionText().c_str(), stdout);
        return 0;
    }
    if (options.pluginPath.empty())
        options.pluginPath = ovk::rules::InstalledPluginPath();

    std::vector<int> activatedFds = TakeListenSockets(error);
    if (!error.empty()) {
        LogError(error);
        return kExitStartFailure;
    }
    const bool activated = !activatedFds.empty();
    if (activated && options.listenGiven)
        LogInfo("--listen is ignored: the service manager passed the listening socket");

    std::string hostText = options.listenHost == "localhost" ? "127.0.0.1" : options.listenHost;
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(hostText, ec);
    if (ec) {
        LogError("--listen needs an IP address (or localhost), not '" + options.listenHost + "'");
        return kExitUsage;
    }
    if (!activated && !address.is_loopback() && !options.allowRemote) {
        LogError("refusing to listen on " + address.to_string() +
                 ": it is not a loopback address; add --allow-remote to permit that");
        return kExitUsage;
    }

    StaticFiles files(options.webRoot);
    if (options.webRoot && files.Root().empty()) {
        LogError("the web root " + *options.webRoot + " does not exist");
        return kExitStartFailure;
    }

    boost::asio::io_context ioc(static_cast<int>(options.threads));
    ConnectionRegistry registry(options.maxConnections);
    ServerContext context;
    EngineWatch engine;
    context.engine = &engine;
    context.options = &options;
    context.registry = &registry;
    context.files = &files;
    Server server(ioc, context);
    std::vector<UnheldAddress> unheld;
    if (activated) {
        if (!AdoptSockets(server, activatedFds, options.allowRemote, error)) {
            LogError(error);
            return kExitStartFailure;
        }
        address = server.LocalEndpoint().address();
        unheld =
            MissingTwins(server.LocalEndpoints(), "the service manager passed no socket for it");
    } else if (!server.Listen({address, options.listenPort}, error)) {
        LogError(error);
        return kExitStartFailure;
    } else {
        unheld = server.Unheld();
    }
    std::uint16_t port = server.Port();
    // The host's own origins name the address as it is reached: as given on the command
    // line, or the passed socket's own; and only the loopback addresses it holds.
    ListenFrame frame{activated ? address.to_string() : options.listenHost, port,
                      address.is_loopback(), server.Hold()};
    auto access = LoadAccessPolicy(options, frame, false, error);
    if (!access) {
        LogError(error);
        return kExitStartFailure;
    }
    context.access.Set(access);
    // Before the plug-in is loaded: a path that cannot be used stops the start with
    // nothing to undo.
    AdminFacts facts;
    facts.server = &context;
    facts.listen = HostPort(address, port);
    for (const auto &endpoint : server.LocalEndpoints())
        facts.listening.push_back(HostPort(endpoint.address(), endpoint.port()));
    for (const UnheldAddress &missing : unheld)
        facts.notListening.emplace_back(missing.address, missing.reason);
    facts.socketActivated = activated;
    AdminServer admin(ioc, facts);
    std::optional<std::string> adminPath =
        options.adminSocket ? options.adminSocket : ovk::rules::DefaultAdminSocketPath();
    if (!adminPath) {
        LogInfo("no admin interface: XDG_RUNTIME_DIR is not set; give --admin-socket PATH for "
                "one");
    } else {
        facts.adminSocket = *adminPath;
        std::string message;
        switch (admin.Open(*adminPath, message)) {
        case AdminServer::OpenResult::Listening:
            LogInfo("admin interface on " + *adminPath);
            break;
        case AdminServer::OpenResult::Taken:
            // The web service is what matters: it starts without an admin interface.
            facts.adminSocket.clear();
            LogWarning(message);
            break;
        case AdminServer::OpenResult::Failed:
            if (options.adminSocket) {
                LogError(message);
                return kExitStartFailure;
            }
            // The default place (su may keep another user's XDG_RUNTIME_DIR) must not keep
            // the web service from starting: only a path the user gave does.
            facts.adminSocket.clear();
            if (message.find("--admin-socket") == std::string::npos)
                message += "; give --admin-socket PATH for one";
            LogWarning("no admin interface: " + message);
            break;
        }
    }
    std::optional<MetricsServer> metrics;
    if (options.metricsHost) {
        if (int code = OpenMetrics(ioc, facts, options, metrics, error)) {
            LogError(error);
            return code;
        }
    }
    const OriginPolicy &policy = access->origins;
    const UserPolicy &users = access->users;
    bool servesRemote = !address.is_loopback();

    PluginLoader plugin;
    std::vector<std::string> warnings;
    if (!plugin.Load(options.pluginPath, error, warnings)) {
        LogError(error);
        return kExitStartFailure;
    }
    for (const std::string &warning : warnings)
        LogWarning(warning);
    PluginWampPort wampPort(plugin);
    WampRouterLimits limits;
    limits.callTimeout = options.callTimeout;
    limits.cardHoldGrace = options.cardHoldGrace;
    // A refused session's line shares the refusal log's budget of its origin, so a page
    // opening sessions in a loop cannot flood the log.
    WampRouter router(
        wampPort, limits, [](const std::string &text) { LogInfo(text); },
        [](const std::optional<std::string> &origin, const std::string &peer,
           const std::string &line) {
            LogRefusal(RefusalReason::Limits, RefusalSource(origin, peer), RefusalLogLevel::Info,
                       line);
        });
    HostRouterObserver routerObserver;
    router.SetObserver(&routerObserver);
    // Until the router goes: admin sessions still queued in the I/O context end after it.
    struct WatchersHook {
        explicit WatchersHook(WampRouter &router) {
            AdminEvents().SetReadersChanged([&router] { router.WatchersChanged(); });
        }
        ~WatchersHook() { AdminEvents().SetReadersChanged(nullptr); }
    } watchersHook(router);
    context.router = &router;
    if (!plugin.Initialize(router, error)) {
        LogError(error);
        return kExitStartFailure;
    }
    context.plugin = &plugin;
    // The plug-in serves one WAMP connection: the host's, for every session.
    if (plugin.Exports().HasWamp())
        router.Start();
    LogInfo("plug-in loaded from " + options.pluginPath);
    std::vector<std::string> routes = plugin.Routes();
    if (routes.empty())
        LogWarning("the plug-in registered no route");
    for (const std::string &route : routes)
        LogInfo("route /" + route);
    if (policy.AllowsEveryOrigin())
        LogWarning("the allowed origins hold \"*\": every web site the user visits can use the "
                   "security engine through this host");
    LogInfo("allowed origins: " + OriginList(policy));
    for (const UnheldAddress &missing : unheld)
        LogWarning(UnheldTwinWarning(missing, frame));
    for (const std::string &warning : UnheldOriginWarnings(*access, frame))
        LogWarning(warning);
    LogInfo("allowed users: " + UserList(users));
    if (servesRemote)
        LogWarning("listening on an address that is not loopback: connections from other machines "
                   "are served whatever user sends them; only those of this machine are checked");
    if (!files.Root().empty())
        LogInfo("serving files from " + files.Root());

    const std::string status = "serving " + Url(address, port);
    SettingsReloader reloader(options, context.access, frame, status);
    server.SetReloadHandler([&reloader] { reloader.Reload("received SIGHUP"); });
    facts.engine = &engine;
    facts.reloader = &reloader;

    server.SetStopHandler([&admin, &metrics] {
        admin.Stop();
        if (metrics)
            metrics->Stop();
    });
    std::chrono::seconds idleExit = options.idleExit.value_or(kDefaultIdleExit);
    if (activated)
        server.SetIdleExit(idleExit);
    else if (options.idleExit)
        LogInfo("--idle-exit is ignored: the host was not started by socket activation");
    server.Start();
    admin.Start();
    if (metrics) {
        metrics->Start();
        tcp::endpoint at = metrics->LocalEndpoint();
        LogInfo("metrics on " + Url(at.address(), at.port()) + "/metrics");
    }
    for (const auto &endpoint : server.LocalEndpoints())
        LogInfo("listening on " + Url(endpoint.address(), endpoint.port()));
    if (activated)
        LogInfo(idleExit.count() > 0
                    ? "socket-activated; stopping after " + std::to_string(idleExit.count()) +
                          " s with no connection"
                    : "socket-activated; never stopping for being idle");
    NotifyReady(status);
    server.Run(options.threads);

    router.Finish();
    plugin.Finalize();
    LogInfo("stopped");
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception &e) {
        ovkhost::LogError(std::string("unexpected failure: ") + e.what());
    } catch (...) {
        ovkhost::LogError("unexpected failure");
    }
    return kExitStartFailure;
}
