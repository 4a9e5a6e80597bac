#include "host/base/options.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <CLI/CLI.hpp>

#include "host/base/host_limits.h"
#include "rules/version_text.h"

namespace ovkhost {
namespace {

bool ParseUnsigned(std::string_view text, unsigned long long max, unsigned long long &out) {
    if (text.empty() || text.size() > 20)
        return false;
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (max - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

// HOST:PORT, with [v6]:PORT for IPv6 addresses.
bool ParseListen(std::string_view text, std::string &host, std::uint16_t &port) {
    std::string_view hostPart;
    std::string_view portPart;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        hostPart = text.substr(1, close - 1);
        portPart = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos)
            return false;
        hostPart = text.substr(0, colon);
        portPart = text.substr(colon + 1);
        if (hostPart.find(':') != std::string_view::npos)
            return false; // v6 needs brackets
    }
    unsigned long long value = 0;
    if (hostPart.empty() || !ParseUnsigned(portPart, 65535, value))
        return false;
    host = std::string(hostPart);
    port = static_cast<std::uint16_t>(value);
    return true;
}

// What one value of an option does to the options. Returns the message for the user when
// the value is refused, else an empty text.
using ApplyValue = std::string (*)(HostOptions &options, const std::string &name,
                                   const std::string &value);

struct OptionRow {
    const char *names; // as CLI11 takes them: "-h,--help"
    bool takesValue;   // false: a flag
    ApplyValue apply;
};

std::string Milliseconds(const std::string &name, const std::string &value,
                         std::chrono::milliseconds &out) {
    // Milliseconds, so tests can use short timeouts.
    unsigned long long number = 0;
    if (!ParseUnsigned(value, 24ull * 3600 * 1000, number) || number == 0)
        return name + " needs a number of milliseconds above 0";
    out = std::chrono::milliseconds(number);
    return {};
}

// Every option, in the order --help lists them.
const OptionRow kOptions[] = {
    {"--plugin", true,
     [](HostOptions &o, const std::string &, const std::string &v) -> std::string {
         if (v.empty())
             return "--plugin needs a path";
         o.pluginPath = v;
         return {};
     }},
    {"--listen", true,
     [](HostOptions &o, const std::string &, const std::string &v) -> std::string {
         if (!ParseListen(v, o.listenHost, o.listenPort))
             return "--listen needs HOST:PORT (for example 127.0.0.1:8080), not '" + v + "'";
         o.listenGiven = true;
         return {};
     }},
    {"--allow-remote", false,
     [](HostOptions &o, const std::string &, const std::string &) -> std::string {
         o.allowRemote = true;
         return {};
     }},
    {"--threads", true,
     [](HostOptions &o, const std::string &, const std::string &v) -> std::string {
         unsigned long long number = 0;
         if (!ParseUnsigned(v, kMaxThreads, number) || number == 0)
             return "--threads needs a number from 1 to " + std::to_string(kMaxThreads);
         o.threads = static_cast<unsigned>(number);
         return {};
     }},
    {"--web", true,
     [](HostOptions &o, const std::string &, const std::string &v) -> std::string {
         if (v.empty())
             return "--web needs a directory";
         o.webRoot = v;
         return {};
     }},
    {"--allow-origin", true,
     [](HostOptions &o, const std::string &, const std::string &v) -> std::string {
         // Checked as an origin with the settings file's, when the policy is built.
         o.allowedOrigins.push_back(v);
         return {};
     }},
    {"--allow-user", true,
     [](HostOptions &o, const std::string &, const std::string &v) -> std::string {
         if (v.empty())
             return "--allow-user needs a user name or a numeric uid";
         o.allowedUsers.push_back(v);
         return {};
     }},
    {"--max-connections", true,
     [](HostOptions &o, const std::string &, const std::string &v) -> std::string {
         unsigned long long number = 0;
         if (!ParseUnsigned(v, 1000000, number) || number == 0)
             return "--max-connections needs a number from 1 to 1000000";
         o.maxConnections = static_cast<std::size_t>(number);
         return {};
     }},
    {"--read-timeout", true,
     [](HostOptions &o, const std::string &n, const std::string &v) {
         return Milliseconds(n, v, o.readTimeout);
     }},
    {"--idle-timeout", true,
     [](HostOptions &o, const std::string &n, const std::string &v) {
         return Milliseconds(n, v, o.idleTimeout);
     }},
    {"--hello-timeout", true,
     [](HostOptions &o, const std::string &n, const std::string &v) {
         return Milliseconds(n, v, o.helloTimeout);
     }},
    {"--call-timeout", true,
     [](HostOptions &o, const std::string &n, const std::string &v) {
         return Milliseconds(n, v, o.callTimeout);
     }},
    {"--card-hold-grace", true,
     [](HostOptions &o, const std::string &n, const std::string &v) {
         return Milliseconds(n, v, o.cardHoldGrace);
     }},
    {"--idle-exit", true,
     [](HostOptions &o, const std::string &, const std::string &v) -> std::string {
         unsigned long long number = 0;
         if (!ParseUnsigned(v, kMaxIdleExit.count(), number))
             return "--idle-exit needs a number of seconds from 0 to " +
                    std::to_string(kMaxIdleExit.count()) + " (0: never)";
         o.idleExit = std::chrono::seconds(number);
         return {};
     }},
    {"--admin-socket", true,
     [](HostOptions &o, const std::string &, const std::string &v) -> std::string {
         if (v.empty())
             return "--admin-socket needs a path";
         o.adminSocket = v;
         return {};
     }},
    {"--metrics-listen", true,
     [](HostOptions &o, const std::string &, const std::string &v) -> std::string {
         std::string host;
         if (!ParseListen(v, host, o.metricsPort))
             return "--metrics-listen needs HOST:PORT (for example 127.0.0.1:9464), not '" + v +
                    "'";
         o.metricsHost = host;
         return {};
     }},
    {"-h,--help", false,
     [](HostOptions &o, const std::string &, const std::string &) -> std::string {
         o.help = true;
         return {};
     }},
    {"--version", false,
     [](HostOptions &o, const std::string &, const std::string &) -> std::string {
         o.version = true;
         return {};
     }},
};

// The arguments after the program's name, in the reverse order CLI11 parses them from.
// "--name=" is the option with an empty value, which its check then refuses; CLI11 would
// read it as "--name" alone and take the next argument for the value.
bool Arguments(const CLI::App &app, int argc, const char *const *argv,
               std::vector<std::string> &args, std::string &error) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        const CLI::Option *option = nullptr;
        // "-h=1" is that flag with a value; CLI11 would take "-h" and leave "-=1" unknown.
        if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-' && arg[2] == '=' &&
            app.get_option_no_throw(std::string(arg.substr(0, 2))) != nullptr) {
            error = "option " + std::string(arg.substr(0, 2)) + " takes no value";
            return false;
        }
        if (arg.size() > 3 && arg.substr(0, 2) == "--" && arg.find('=') == arg.size() - 1)
            option = app.get_option_no_throw(std::string(arg.substr(0, arg.size() - 1)));
        if (option == nullptr) {
            args.emplace_back(arg);
        } else if (option->get_expected_max() == 0) {
            error = "option " + option->get_name() + " takes no value";
            return false;
        } else {
            args.push_back(option->get_name());
            args.emplace_back();
        }
    }
    std::reverse(args.begin(), args.end());
    return true;
}

} // namespace

std::optional<HostOptions> ParseOptions(int argc, const char *const *argv, std::string &error) {
    // CLI11 splits the command line (both value forms, repeats, unknown arguments); each
    // option's own check then reads its values in command-line order, so a repeated
    // option's last value wins and the lists keep their order.
    CLI::App app{"", "ovkhost"};
    app.set_help_flag(); // --help is an option like the others; main prints the text
    app.allow_extras();  // unknown arguments are reported below, in this host's words
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    std::vector<std::pair<const CLI::Option *, const OptionRow *>> rows;
    for (const OptionRow &row : kOptions)
        rows.emplace_back(row.takesValue ? app.add_option(row.names) : app.add_flag(row.names),
                          &row);

    std::vector<std::string> args;
    if (!Arguments(app, argc, argv, args, error))
        return std::nullopt;
    std::string last = args.empty() ? std::string() : args.front();
    try {
        app.parse(args);
    } catch (const CLI::ArgumentMismatch &) {
        // The values ran out: only the last argument can lack its value.
        error = "option " + last + " needs a value";
        return std::nullopt;
    } catch (const CLI::ParseError &e) {
        error = std::string(e.what()) + " (see --help)";
        return std::nullopt;
    }
    std::vector<std::string> unknown = app.remaining();
    if (!unknown.empty()) {
        error = "unknown option '" + unknown.front() + "' (see --help)";
        return std::nullopt;
    }

    HostOptions options;
    std::vector<std::size_t> taken(rows.size(), 0);
    for (const CLI::Option *option : app.parse_order()) {
        auto at = std::find_if(rows.begin(), rows.end(),
                               [option](const auto &row) { return row.first == option; });
        std::size_t index = static_cast<std::size_t>(at - rows.begin());
        const std::string &value = option->results().at(taken[index]++);
        const std::string name = option->get_name();
        // A flag's own value is "true"; "--flag=text" hands it the text.
        if (!at->second->takesValue && value != "true") {
            error = "option " + name + " takes no value";
            return std::nullopt;
        }
        error = at->second->apply(options, name, value);
        if (!error.empty())
            return std::nullopt;
    }
    if (options.threads == 0)
        options.threads = kDefaultThreads;
    if (options.maxConnections == 0)
        options.maxConnections = kDefaultMaxConnections;
    if (options.readTimeout.count() == 0)
        options.readTimeout = kDefaultReadTimeout;
    if (options.idleTimeout.count() == 0)
        options.idleTimeout = kDefaultIdleTimeout;
    if (options.helloTimeout.count() == 0)
        options.helloTimeout = kDefaultHelloTimeout;
    if (options.callTimeout.count() == 0)
        options.callTimeout = kDefaultWampCallTimeout;
    if (options.cardHoldGrace.count() == 0)
        options.cardHoldGrace = kDefaultCardEventHoldGrace;
    return options;
}

std::string VersionText() {
    return std::string("ovkhost ") + ovk::rules::ProjectVersion() + "\n";
}

std::string HelpText(const std::string &defaultPluginPath) {
    using std::to_string;
    return "Usage: ovkhost [--plugin PATH] [--listen HOST:PORT] [--threads N] [--web DIR]\n"
           "               [--allow-origin ORIGIN]... [--allow-user USER]... [--allow-remote]\n"
           "               [--max-connections N] [--read-timeout MS] [--idle-timeout MS]\n"
           "               [--hello-timeout MS] [--call-timeout MS] [--card-hold-grace MS]\n"
           "               [--idle-exit SECONDS] [--admin-socket PATH]\n"
           "               [--metrics-listen HOST:PORT]\n"
           "\n"
           "Serves the plug-in's routes over HTTP and its WAMP session on /wamp.\n"
           "\n"
           "  --plugin PATH         the plug-in library (default " +
           defaultPluginPath +
           ")\n"
           "  --listen HOST:PORT    address to listen on (default 127.0.0.1:8080; port 0 picks\n"
           "                        a free port); an address other than loopback needs\n"
           "                        --allow-remote\n"
           "  --allow-remote        permit a listen address that is not loopback; connections\n"
           "                        from other machines are then served without a user check\n"
           "  --threads N           worker threads (default " +
           to_string(kDefaultThreads) +
           ": under load one thread is\n"
           "                        slower, and 2 to 8 measured alike)\n"
           "  --web DIR             serve static files (the demo page) from DIR\n"
           "  --allow-origin ORIGIN a web origin (scheme://host[:port]) whose pages may use the\n"
           "                        host; repeatable; replaces the settings file's\n"
           "                        \"AllowedOrigins\". The host's own origins are always\n"
           "                        allowed; \"*\" allows every origin\n"
           "  --allow-user USER     a local user (name or numeric uid) whose programs may use\n"
           "                        the host besides the user it runs as; repeatable;\n"
           "                        replaces the settings file's \"AllowedUsers\"\n"
           "  --max-connections N   open connections at most (default " +
           to_string(kDefaultMaxConnections) +
           ")\n"
           "  --read-timeout MS     time to receive a whole request (default " +
           to_string(kDefaultReadTimeout.count() * 1000) +
           ")\n"
           "  --idle-timeout MS     time a keep-alive connection may idle (default " +
           to_string(kDefaultIdleTimeout.count() * 1000) +
           ")\n"
           "  --hello-timeout MS    time a WebSocket has to send its WAMP HELLO (default " +
           to_string(kDefaultHelloTimeout.count() * 1000) +
           ")\n"
           "  --call-timeout MS     time the plug-in has to answer a WAMP call before the\n"
           "                        caller is answered wamp.error.canceled (default " +
           to_string(kDefaultWampCallTimeout.count() * 1000) +
           ")\n"
           "  --card-hold-grace MS  time the site that enabled card events still holds them\n"
           "                        after its last WAMP session closed (default " +
           to_string(kDefaultCardEventHoldGrace.count() * 1000) +
           ")\n"
           "  --idle-exit SECONDS   when started by socket activation, stop after this long with\n"
           "                        no connection open (default " +
           to_string(kDefaultIdleExit.count()) +
           "; 0: never); the service manager\n"
           "                        starts the host again at the next connection\n"
           "  --admin-socket PATH   the admin interface's Unix socket (default\n"
           "                        $XDG_RUNTIME_DIR/ovkhost/admin.sock)\n"
           "  --metrics-listen HOST:PORT\n"
           "                        also serve GET /metrics, and nothing else, on this loopback\n"
           "                        address for a Prometheus server (default: not at all);\n"
           "                        its connections are checked as the main port's are\n"
           "  --help                this text\n"
           "  --version             the version of this host\n"
           "\n"
           "Settings: the file named by OVK_SETTINGS (default /etc/quorvan/ovk/settings.json);\n"
           "the host reads its \"AllowedOrigins\" and \"AllowedUsers\" arrays, the plug-in reads\n"
           "the rest. SIGHUP re-reads the host's arrays for new requests and connections (an\n"
           "--allow-origin or --allow-user list stays); a file that cannot be used keeps the\n"
           "lists in force.\n"
           "\n"
           "Socket activation: given a listening socket by the service manager (LISTEN_FDS),\n"
           "the host serves that instead of --listen, and reports readiness, reloads and its\n"
           "stop (NOTIFY_SOCKET). On a stream connected to the journal (JOURNAL_STREAM) its\n"
           "lines carry their priority.\n";
}

} // namespace ovkhost
