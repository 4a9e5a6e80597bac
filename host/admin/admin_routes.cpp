/*
 * Turns a request's method and target into an AdminRoute and builds the JSON or Prometheus reply
 * for it. FindAdminRoute looks the target up in one fixed table, and AnswerAdmin then runs the
 * builder for the route it was given, so both must be handed the same target. The builders keep no
 * state of their own: they read the session parts, the start facts and the process-wide metrics
 * afresh for each request. A status request can do more than read, since it may call into the
 * plug-in under the route mutex and wait for its answer. The event stream is in the table but has
 * no reply here.
 */
#include "host/admin/admin_routes.h"

#include <unistd.h>

#include <ctime>
#include <exception>
#include <mutex>

#include <json/value.h>

#include "host/admission/settings_reload.h"
#include "host/base/host_log.h"
#include "host/base/options.h"
#include "host/bridge/plugin_call.h"
#include "host/bridge/plugin_loader.h"
#include "host/router/wamp_router.h"
#include "host/telemetry/admin_events.h"
#include "host/telemetry/engine_watch.h"
#include "host/telemetry/host_metrics.h"
#include "host/transport/connections.h"
#include "host/transport/session_parts.h"
#include "rules/json_object.h"
#include "rules/plugin_routes.h"
#include "rules/settings_file.h"
#include "rules/settings_members.h"
#include "rules/user_text.h"
#include "rules/utc_time_text.h"
#include "rules/version_text.h"

namespace ovkhost {
namespace {

// One method per path: a second method for a path would need more than another row, because Known
// returns the first row whose path matches and the method is compared only afterwards.
struct KnownRoute {
    std::string_view path;
    const char *method;
    AdminRoute route;
};
constexpr KnownRoute kRoutes[] = {
    {"/status", "GET", AdminRoute::Status},
    {"/metrics", "GET", AdminRoute::Metrics},
    {"/events", "GET", AdminRoute::Events},
    {"/reload", "POST", AdminRoute::Reload},
};

// The route of target, its query left out; nothing for a target the interface lacks.
const KnownRoute *Known(std::string_view target) {
    // Without a '?' find returns npos and substr keeps the whole target. "/status?x=1" becomes
    // "/status", while "/status/" stays as it is and matches nothing.
    std::string_view path = target.substr(0, target.find('?'));
    for (const KnownRoute &known : kRoutes)
        if (known.path == path)
            return &known;
    return nullptr;
}

// Open HTTP connections that are not WebSockets.
std::size_t HttpConnections(const SessionParts &sessions) {
    // The two counts come from separate calls and need not agree. Capping the second at the first
    // keeps the unsigned subtraction from wrapping: 3 connections and 4 WebSockets give 0, not a
    // huge number.
    std::size_t connections = sessions.registry.Count();
    return connections - std::min(connections, sessions.registry.WebSocketCount());
}

std::string Text(const Json::Value &value) {
    return ovk::rules::CompactJson(value) + "\n";
}

// Keeps absent and empty apart: no value becomes null, an empty string stays "".
Json::Value OrNull(const std::optional<std::string> &text) {
    return text ? Json::Value(*text) : Json::Value(Json::nullValue);
}

// No page asked for the engine's version since it loaded: the status asks once, as a
// local program would, so that the generation shows after a health request alone.
void AskEngineVersion(SessionParts &sessions) {
    if (!sessions.engine.TakeVersionQuestion())
        return;
    // front() below needs at least one route, so a plug-in without routes is not asked.
    std::vector<std::string> routes = sessions.plugin.Routes();
    if (routes.empty())
        return;
    const PluginExports &exports = sessions.plugin.Exports();
    // Held to the end of the function, across the plug-in call and the noting of its answer.
    // Whoever else takes this mutex waits for as long as the plug-in does.
    std::lock_guard<ShortLock> order(sessions.pluginRouteOrder);
    try {
        // The slash is added here, so a route "abc" gives "/abc/tpxdata?API=" followed by the
        // number of the version call.
        const std::string target =
            "/" + routes.front() + "/tpxdata?API=" + std::to_string(ovk::rules::kGetVersionApi);
        PluginReply answer = CallPlugin(exports.ProcessRequest, exports.FreeMem, "POST",
                                        target.c_str(), "Host: localhost\r\n", "{}");
        // The answer is handed on whatever its status; no check is made here. The body goes as a
        // view, so the reply object has to live until this call returns.
        sessions.engine.NoteAnswer(RequestRoute::Tpxdata, ovk::rules::kGetVersionApi, answer.status,
                                   answer.body.View());
    } catch (const std::exception &e) {
        LogWarning(std::string("asking the plug-in for the engine's version failed: ") + e.what());
    }
}

// The question has to come before Facts(): only then can a version noted just now appear in this
// same reply.
Json::Value EngineStatus(SessionParts &sessions) {
    AskEngineVersion(sessions);
    EngineFacts engine = sessions.engine.Facts();
    Json::Value out(Json::objectValue);
    out["loaded"] = engine.loaded;
    out["version"] = OrNull(engine.version);
    out["generation"] =
        engine.generation ? Json::Value(*engine.generation) : Json::Value(Json::nullValue);
    // The plug-in reads the directory from the settings at each load: what the file names.
    std::optional<std::string> directory;
    // The settings file is read again at each status request while the engine is loaded. A file
    // without a root, or a setting that is missing or not a string, leaves the directory null.
    if (engine.loaded) {
        ovk::rules::SettingsFile file = ovk::rules::ReadSettingsFile(ovk::rules::SettingsPath());
        if (file.root && (*file.root)[ovk::rules::kFileLocaleSetting].isString())
            directory = (*file.root)[ovk::rules::kFileLocaleSetting].asString();
    }
    out["directory"] = OrNull(directory);
    return out;
}

AdminReply Status(AdminParts &parts) {
    SessionParts &served = parts.sessions;
    const StartFacts &facts = parts.facts;
    Json::Value root(Json::objectValue);
    // operator[] creates the member and returns a reference to it, so filling host fills root. The
    // reference stays good while siblings are added, because the members live in a map whose nodes
    // do not move.
    Json::Value &host = root["host"];
    host["version"] = ovk::rules::ProjectVersion();
    host["pid"] = static_cast<Json::Int64>(::getpid());
    host["uptimeSeconds"] =
        static_cast<Json::Int64>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::steady_clock::now() - facts.started)
                                     .count());
    host["listen"] = facts.listen;
    // Assigned as an array first, so that an empty list is written as [] and not as null. The
    // other lists below do the same.
    Json::Value &listening = host["listening"] = Json::Value(Json::arrayValue);
    for (const std::string &address : facts.listening)
        listening.append(address);
    Json::Value &notListening = host["notListening"] = Json::Value(Json::arrayValue);
    for (const auto &[address, reason] : facts.notListening) {
        Json::Value item(Json::objectValue);
        item["address"] = address;
        item["reason"] = reason;
        notListening.append(item);
    }
    host["socketActivated"] = facts.socketActivated;
    host["settingsFile"] = ovk::rules::SettingsPath();
    host["adminSocket"] = facts.adminSocket;

    Json::Value &plugin = root["plugin"];
    plugin["path"] = served.options.pluginPath;
    // No export, answer or health member of the plug-in states a version of its own (a
    // GetVersion answer is the engine's): null, with the reason beside it.
    plugin["version"] = Json::Value(Json::nullValue);
    plugin["versionNote"] = "the plug-in reports no version of its own";
    root["engine"] = EngineStatus(served);

    // Fetched once and kept, so that the origins, the users and their two sources are all read
    // from the same object.
    auto access = served.access.Get();
    Json::Value &origins = root["allowedOrigins"] = Json::Value(Json::arrayValue);
    for (const std::string &origin : access->origins.Origins())
        origins.append(origin);
    Json::Value &users = root["allowedUsers"] = Json::Value(Json::arrayValue);
    for (uid_t uid : access->users.Uids())
        users.append(ovk::rules::DescribeUser(uid));
    root["originsSource"] = access->originSource;
    root["usersSource"] = access->userSource;

    Json::Value &sessions = root["sessions"];
    sessions["http"] = static_cast<Json::UInt64>(HttpConnections(served));
    Json::Value &byOrigin = sessions["wampByOrigin"] = Json::Value(Json::objectValue);
    // The total is summed from the listing just written, so it matches the breakdown: origins with
    // 2 and 3 sessions give 5. A separate SessionCount() call could return another number if a
    // session opened in between.
    std::size_t wamp = 0;
    for (const auto &[origin, count] : served.router.SessionsByOrigin()) {
        byOrigin[origin] = static_cast<Json::UInt64>(count);
        wamp += count;
    }
    sessions["wamp"] = static_cast<Json::UInt64>(wamp);
    root["subscriptions"] = static_cast<Json::UInt64>(served.router.SubscriptionCount());
    // Whose the card events are: "origin" null with "enabled" true is a caller without
    // Origin; "held" that another origin's enabling is refused now; "inGrace" that it is
    // only for the few seconds after the holder's last page closed.
    Json::Value &cardEvents = root["cardEvents"];
    WampRouter::CardEventOwner owner = served.router.CardEvents();
    cardEvents["enabled"] = owner.enabled;
    cardEvents["origin"] =
        owner.origin ? Json::Value(EscapeHighBytes(*owner.origin)) : Json::Value(Json::nullValue);
    cardEvents["held"] = owner.held;
    cardEvents["inGrace"] = owner.inGrace;

    Json::Value &refusals = root["refusals"];
    // Casts each index to a reason, so the enum's values must run from 0 to kRefusalReasons - 1
    // without gaps. Every reason is written, even one with a count of zero, and two reasons
    // sharing a name would overwrite each other.
    for (std::size_t i = 0; i < kRefusalReasons; ++i) {
        auto reason = static_cast<RefusalReason>(i);
        refusals[RefusalName(reason)] = static_cast<Json::UInt64>(Metrics().Refusals(reason));
    }
    Json::Value &warnings = root["warnings"] = Json::Value(Json::arrayValue);
    for (const LoggedWarning &warning : RecentWarnings()) {
        Json::Value item(Json::objectValue);
        item["time"] = ovk::rules::UtcTimeText(std::chrono::system_clock::to_time_t(warning.time));
        item["text"] = EscapeHighBytes(warning.text);
        warnings.append(item);
    }
    return {200, "application/json", Text(root)};
}

AdminReply MetricsReply(AdminParts &parts) {
    HostMetrics::Gauges gauges;
    gauges.wampSessionsOpen = parts.sessions.router.SessionCount();
    gauges.subscriptions = parts.sessions.router.SubscriptionCount();
    gauges.httpConnections = HttpConnections(parts.sessions);
    gauges.uptimeSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - parts.facts.started)
            .count();
    gauges.version = ovk::rules::ProjectVersion();
    gauges.process = ReadProcessStats();
    gauges.descriptors = ReadDescriptorStats();
    return {200, kPrometheusContentType, Metrics().RenderPrometheus(gauges)};
}

// Runs the reload before replying. The body holds either "changes" or "error", never both, and a
// failed reload answers 500, so a caller can go by the status alone.
AdminReply ReloadReply(AdminParts &parts) {
    ReloadResult result = parts.reloader.Reload("reload asked on the admin socket");
    Json::Value root(Json::objectValue);
    root["reloaded"] = result.reloaded;
    if (result.reloaded)
        root["changes"] = result.changes;
    else
        root["error"] = result.error;
    root["originsFromCommandLine"] = result.originsFromCommandLine;
    return {result.reloaded ? 200u : 500u, "application/json", Text(root)};
}

} // namespace

// An unknown path is NotFound whatever the method; a known path with another method is
// WrongMethod. The comparison is by content and case, so "get" on "/status" is WrongMethod.
AdminRoute FindAdminRoute(std::string_view method, std::string_view target) {
    const KnownRoute *known = Known(target);
    if (!known)
        return AdminRoute::NotFound;
    return method == known->method ? known->route : AdminRoute::WrongMethod;
}

// Returns null for an unknown target, so the result must be checked unless the target is already
// known to be in the table.
const char *AdminRouteMethod(std::string_view target) {
    const KnownRoute *known = Known(target);
    return known ? known->method : nullptr;
}

// route must be what FindAdminRoute gave for this same target. WrongMethod relies on it: the
// target is looked up again for its method, and an unknown one would put a null pointer into the
// string.
AdminReply AnswerAdmin(AdminParts &parts, AdminRoute route, std::string_view target) {
    switch (route) {
    case AdminRoute::Status:
        return Status(parts);
    case AdminRoute::Metrics:
        return MetricsReply(parts);
    case AdminRoute::Reload:
        return ReloadReply(parts);
    case AdminRoute::WrongMethod:
        // A POST to "/status" gets "allow":"GET" in the body.
        return {405, "application/json",
                std::string("{\"error\":\"method-not-allowed\",\"allow\":\"") +
                    AdminRouteMethod(target) + "\"}\n"};
    // Events is listed so that the switch covers each route; if it does arrive here it gets the
    // same 404 as an unknown path.
    case AdminRoute::Events:
    case AdminRoute::NotFound:
        break;
    }
    return {404, "application/json", "{\"error\":\"not-found\"}\n"};
}

} // namespace ovkhost
