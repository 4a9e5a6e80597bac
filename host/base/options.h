// The host's command line.
#ifndef OVKHOST_OPTIONS_H
#define OVKHOST_OPTIONS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ovkhost {

struct HostOptions {
    std::string pluginPath;
    std::string listenHost = "127.0.0.1"; // an IP address as written, or "localhost"
    std::uint16_t listenPort = 8080;
    bool listenGiven = false; // --listen was on the command line
    unsigned threads = 0;     // 0: the default
    std::optional<std::string> webRoot;
    std::vector<std::string> allowedOrigins; // from --allow-origin, in order
    std::vector<std::string> allowedUsers;   // from --allow-user, in order, as written
    bool allowRemote = false;
    std::size_t maxConnections = 0; // 0: the default
    std::chrono::milliseconds readTimeout{0};
    std::chrono::milliseconds idleTimeout{0};
    std::chrono::milliseconds helloTimeout{0};
    std::chrono::milliseconds callTimeout{0};
    std::chrono::milliseconds cardHoldGrace{0};
    // --idle-exit: when socket-activated, stop after this long without a connection; 0
    // never. Unset: the default, kDefaultIdleExit.
    std::optional<std::chrono::seconds> idleExit;
    // --admin-socket: where the admin interface listens. Unset: DefaultAdminSocketPath().
    std::optional<std::string> adminSocket;
    // --metrics-listen: a loopback address that serves GET /metrics alone. Unset: none.
    std::optional<std::string> metricsHost; // an IP address as written, or "localhost"
    std::uint16_t metricsPort = 0;
    bool help = false;
    bool version = false;
};

// Parses argv. On failure returns nullopt and sets error to a message for the user.
std::optional<HostOptions> ParseOptions(int argc, const char *const *argv, std::string &error);

// The --help text.
std::string HelpText(const std::string &defaultPluginPath);
// The --version text: "ovkhost VERSION" and a line feed.
std::string VersionText();

} // namespace ovkhost

#endif
