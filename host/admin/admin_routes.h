// What the admin interface answers: the host's status as JSON, its counters in the
// Prometheus text format, and a reload of the settings. The transport (the Unix socket,
// HTTP) is admin_session's; the event stream too.
#ifndef OVKHOST_ADMIN_ROUTES_H
#define OVKHOST_ADMIN_ROUTES_H

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovkhost {

struct SessionParts;
class SettingsReloader;

// What the host tells of its own start: where it listens and how it was started. Known
// before the plug-in is loaded.
struct StartFacts {
    std::string listen; // "127.0.0.1:8080"
    // Every address the host listens on; the twin it does not, with the reason.
    std::vector<std::string> listening;
    std::vector<std::pair<std::string, std::string>> notListening;
    bool socketActivated = false;
    std::string adminSocket; // empty without an admin interface
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// What the admin interface reports on and drives, made once every part of it exists.
struct AdminParts {
    SessionParts &sessions;
    SettingsReloader &reloader;
    const StartFacts &facts;
};

enum class AdminRoute {
    Status,
    Metrics,
    Reload,
    Events,
    NotFound,
    WrongMethod,
};
// target without its query; method as sent.
AdminRoute FindAdminRoute(std::string_view method, std::string_view target);
// "GET" or "POST": the method a known target takes.
const char *AdminRouteMethod(std::string_view target);

struct AdminReply {
    unsigned status = 200;
    std::string contentType = "application/json";
    std::string body;
};

// Status, Metrics, Reload, NotFound and WrongMethod (the stream of Events is not one reply).
AdminReply AnswerAdmin(AdminParts &parts, AdminRoute route, std::string_view target);

} // namespace ovkhost

#endif
