// ovkhost: loads the plug-in and serves it to web pages on a loopback address.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "host/connections.h"
#include "host/host_log.h"
#include "host/host_settings.h"
#include "host/options.h"
#include "host/origin_policy.h"
#include "host/plugin_loader.h"
#include "host/server.h"
#include "host/server_context.h"
#include "host/static_files.h"
#include "host/user_policy.h"
#include "host/wamp_router.h"

#ifndef OVKHOST_DEFAULT_PLUGIN
#define OVKHOST_DEFAULT_PLUGIN "libovkplug.so"
#endif

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitStartFailure = 1;

std::string Url(const boost::asio::ip::address &address, std::uint16_t port) {
    std::string host = address.to_string();
    if (address.is_v6())
        host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(port);
}

// A list given on the command line (option, repeatable), else the settings member (an
// array of strings), else none; source names where it came from for later messages. False,
// with the reason logged, when the settings file cannot be used.
bool ListFromOptionOrSettings(const std::vector<std::string> &given, const char *option,
                              const char *member, const char *itemsName,
                              std::vector<std::string> &list, std::string &source) {
    list = given;
    source = option;
    if (!list.empty())
        return true;
    const std::string path = ovkhost::SettingsPath();
    ovkhost::SettingsStrings settings = ovkhost::ReadSettingsStrings(path, member, itemsName);
    if (!settings.error.empty()) {
        ovkhost::LogError(settings.error);
        return false;
    }
    if (settings.values)
        list = std::move(*settings.values);
    source = "\"" + std::string(member) + "\" in " + path;
    return true;
}

int Run(int argc, char **argv) {
    using namespace ovkhost;
    std::signal(SIGPIPE, SIG_IGN);

    std::string error;
    auto parsed = ParseOptions(argc, argv, error);
    if (!parsed) {
        LogError(error);
        return kExitUsage;
    }
    HostOptions &options = *parsed;
    if (options.help) {
        std::fputs(HelpText(OVKHOST_DEFAULT_PLUGIN).c_str(), stdout);
        return 0;
    }
    if (options.pluginPath.empty())
        options.pluginPath = OVKHOST_DEFAULT_PLUGIN;

    std::string hostText = options.listenHost == "localhost" ? "127.0.0.1" : options.listenHost;
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(hostText, ec);
    if (ec) {
        LogError("--listen needs an IP address (or localhost), not '" + options.listenHost + "'");
        return kExitUsage;
    }
    if (!address.is_loopback() && !options.allowRemote) {
        LogError("refusing to listen on " + address.to_string() +
                 ": it is not a loopback address; add --allow-remote to permit that");
        return kExitUsage;
    }

    // The allow-list: the command line, else the settings file, else only our own.
    std::vector<std::string> origins;
    std::string originSource;
    if (!ListFromOptionOrSettings(options.allowedOrigins, "--allow-origin", "AllowedOrigins",
                                  "origins", origins, originSource))
        return kExitStartFailure;
    for (const std::string &origin : origins) {
        std::string why;
        if (!IsValidOriginText(origin, why)) {
            LogError("the origin '" + origin + "' from " + originSource + " is not usable: " + why);
            return kExitStartFailure;
        }
    }

    // The users served besides our own: the command line, else the settings file.
    std::vector<std::string> userTexts;
    std::string userSource;
    if (!ListFromOptionOrSettings(options.allowedUsers, "--allow-user", "AllowedUsers",
                                  "user names", userTexts, userSource))
        return kExitStartFailure;
    std::vector<uid_t> allowedUids;
    for (const std::string &text : userTexts) {
        uid_t uid = 0;
        std::string why;
        if (!ResolveUser(text, uid, why)) {
            LogError("the user '" + text + "' from " + userSource + " is not usable: " + why);
            return kExitStartFailure;
        }
        allowedUids.push_back(uid);
    }
    // Peers on other machines have no socket here to tell their user by.
    bool servesRemote = !address.is_loopback();
    UserPolicy users(::geteuid(), allowedUids, servesRemote);

    StaticFiles files(options.webRoot);
    if (options.webRoot && files.Root().empty()) {
        LogError("the web root " + *options.webRoot + " does not exist");
        return kExitStartFailure;
    }

    boost::asio::io_context ioc(static_cast<int>(options.threads));
    ConnectionRegistry registry(options.maxConnections);
    ServerContext context;
    context.options = &options;
    context.registry = &registry;
    context.files = &files;
    context.users = &users;
    Server server(ioc, context);
    if (!server.Listen({address, options.listenPort}, error)) {
        LogError(error);
        return kExitStartFailure;
    }
    std::uint16_t port = server.Port();
    // Behind a name other than our own, a page could pass as local (DNS rebinding); a
    // remote listener has names of its own, so the check applies to loopback only.
    OriginPolicy policy(origins, options.listenHost, port, address.is_loopback());
    context.origins = &policy;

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
    WampRouter router(wampPort, limits, [](const std::string &text) { LogInfo(text); });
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
    std::string list;
    for (const std::string &origin : policy.Origins())
        list += (list.empty() ? "" : ", ") + origin;
    LogInfo("allowed origins: " + list);
    std::string userList;
    for (uid_t uid : users.Uids())
        userList += (userList.empty() ? "" : ", ") + DescribeUser(uid);
    LogInfo("allowed users: " + userList);
    if (servesRemote)
        LogWarning("listening on an address that is not loopback: connections from other machines "
                   "are served whatever user sends them; only those of this machine are checked");
    if (!files.Root().empty())
        LogInfo("serving files from " + files.Root());

    server.Start();
    LogInfo("listening on " + Url(address, port));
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
