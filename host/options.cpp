/*
 * Turns the command line into a HostOptions and produces the help text. ParseOptions walks the
 * arguments once, hands numbers to ParseUnsigned and the listen address to ParseListen, and stops
 * at the first bad argument with one message in error. After the loop, numeric settings still at
 * zero get their defaults. HelpText prints those same default constants, so the help and the
 * parser agree as long as both keep using them.
 */
#include "host/options.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "host/host_limits.h"

namespace ovkhost {
namespace {

// Accepts plain decimal digits from 0 to max: no sign, blank or suffix. Twenty characters are
// enough for the largest 64-bit value, and leading zeros count towards that length. out is written
// on success alone, so a caller's value survives a refusal. max must be at least 9, because max -
// digit is an unsigned subtraction.
bool ParseUnsigned(std::string_view text, unsigned long long max, unsigned long long &out) {
    if (text.empty() || text.size() > 20)
        return false;
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        unsigned digit = static_cast<unsigned>(c - '0');
        // Tests before multiplying, so value can neither wrap nor pass max. With max 65535 and the
        // text "65536", value is 6553 when the last 6 arrives; (65535 - 6) / 10 is 6552, so it is
        // refused. For "65535" the limit is 65530 / 10 = 6553, and the digit fits.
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
        // For "[::1]:8080" close is 4, the host becomes "::1" without its brackets and the port
        // text "8080". A colon must follow the bracket directly, so "[::1]" and "[::1]8080" are
        // refused. What stands between the brackets is not checked to be an address here.
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        hostPart = text.substr(1, close - 1);
        portPart = text.substr(close + 2);
    } else {
        // Searching from the right makes a bare IPv6 address show itself: "::1:8080" splits into
        // "::1" and "8080", and the colon left in the host part gets it refused. Splitting at the
        // first colon would leave an empty host and lose that distinction.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos)
            return false;
        hostPart = text.substr(0, colon);
        portPart = text.substr(colon + 1);
        if (hostPart.find(':') != std::string_view::npos)
            return false; // v6 needs brackets
    }
    unsigned long long value = 0;
    // Catches an empty host from either form, such as ":8080" or "[]:8080", as well as an empty
    // port. Port 0 passes, since it asks for a free port. host and port are assigned after this
    // point, so a refused text leaves both as they were.
    if (hostPart.empty() || !ParseUnsigned(portPart, 65535, value))
        return false;
    host = std::string(hostPart);
    port = static_cast<std::uint16_t>(value);
    return true;
}

} // namespace

// Returns the options, or nullopt with error set; on success error is left untouched. A
// single-valued option given twice keeps its last value, while --allow-origin and --allow-user add
// to their lists. argv[0] is skipped as the program name.
std::optional<HostOptions> ParseOptions(int argc, const char *const *argv, std::string &error) {
    HostOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view value;
        bool hasInlineValue = false;
        if (arg.size() > 2 && arg.substr(0, 2) == "--") {
            // Splits at the first '=', so a value may contain more of them: "--web=/a=b" gives
            // "/a=b". Short options are not split, which makes "-h=1" an unknown option.
            auto eq = arg.find('=');
            if (eq != std::string_view::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                hasInlineValue = true;
            }
        }
        auto takeValue = [&](std::string_view &out) -> bool {
            // An inline value counts even when it is empty: "--plugin=" succeeds here with an
            // empty text. That is why the options that need a path or a name test for emptiness
            // themselves.
            if (hasInlineValue) {
                out = value;
                return true;
            }
            if (i + 1 >= argc) {
                error = "option " + std::string(arg) + " needs a value";
                return false;
            }
            // Advances the loop's own index, so the value is not read again as an option. The next
            // argument is taken whatever it looks like: "--web --help" sets the directory to
            // "--help".
            out = argv[++i];
            return true;
        };
        auto flagOnly = [&]() -> bool {
            // Without this check "--allow-remote=no" would switch the option on, because its value
            // would be dropped unnoticed.
            if (hasInlineValue) {
                error = "option " + std::string(arg) + " takes no value";
                return false;
            }
            return true;
        };
        std::string_view v;
        unsigned long long number = 0;
        if (arg == "--help" || arg == "-h") {
            if (!flagOnly())
                return std::nullopt;
            // Parsing goes on after this, so a bad argument later on the line still ends in an
            // error instead of the help text.
            options.help = true;
        } else if (arg == "--plugin") {
            if (!takeValue(v))
                return std::nullopt;
            if (v.empty()) {
                error = "--plugin needs a path";
                return std::nullopt;
            }
            options.pluginPath = std::string(v);
        } else if (arg == "--listen") {
            if (!takeValue(v))
                return std::nullopt;
            if (!ParseListen(v, options.listenHost, options.listenPort)) {
                error = "--listen needs HOST:PORT (for example 127.0.0.1:8080), not '" +
                        std::string(v) + "'";
                return std::nullopt;
            }
            // Records that the address came from the command line, which the host and port alone
            // cannot show when they equal the default.
            options.listenGiven = true;
        } else if (arg == "--threads") {
            if (!takeValue(v))
                return std::nullopt;
            // Zero is refused in its own test because ParseUnsigned accepts it, and because zero
            // stands for "not given" in the defaults after the loop.
            if (!ParseUnsigned(v, kMaxThreads, number) || number == 0) {
                error = "--threads needs a number from 1 to " + std::to_string(kMaxThreads);
                return std::nullopt;
            }
            options.threads = static_cast<unsigned>(number);
        } else if (arg == "--web") {
            if (!takeValue(v))
                return std::nullopt;
            if (v.empty()) {
                error = "--web needs a directory";
                return std::nullopt;
            }
            options.webRoot = std::string(v);
        } else if (arg == "--allow-origin") {
            if (!takeValue(v))
                return std::nullopt;
            // Stored as given; neither the form of the origin nor an empty text is checked at this
            // point.
            options.allowedOrigins.emplace_back(v);
        } else if (arg == "--allow-user") {
            if (!takeValue(v))
                return std::nullopt;
            if (v.empty()) {
                error = "--allow-user needs a user name or a numeric uid";
                return std::nullopt;
            }
            options.allowedUsers.emplace_back(v);
        } else if (arg == "--allow-remote") {
            if (!flagOnly())
                return std::nullopt;
            options.allowRemote = true;
        } else if (arg == "--max-connections") {
            if (!takeValue(v))
                return std::nullopt;
            if (!ParseUnsigned(v, 1000000, number) || number == 0) {
                error = "--max-connections needs a number from 1 to 1000000";
                return std::nullopt;
            }
            options.maxConnections = static_cast<std::size_t>(number);
        } else if (arg == "--read-timeout" || arg == "--idle-timeout" || arg == "--hello-timeout" ||
                   arg == "--call-timeout") {
            // Four options share this branch and its range of 1 to 86,400,000 ms, which is one
            // day. The conditional expression below selects the field to assign, with callTimeout
            // as its last arm: an option added to the condition above without an arm of its own
            // would silently set callTimeout.
            if (!takeValue(v))
                return std::nullopt;
            // Milliseconds, so tests can use short timeouts.
            if (!ParseUnsigned(v, 24ull * 3600 * 1000, number) || number == 0) {
                error = std::string(arg) + " needs a number of milliseconds above 0";
                return std::nullopt;
            }
            (arg == "--read-timeout"    ? options.readTimeout
             : arg == "--idle-timeout"  ? options.idleTimeout
             : arg == "--hello-timeout" ? options.helloTimeout
                                        : options.callTimeout) = std::chrono::milliseconds(number);
        } else if (arg == "--idle-exit") {
            if (!takeValue(v))
                return std::nullopt;
            // Unlike the other numbers, zero is a valid choice here and means never. For that
            // reason the defaults after the loop leave idleExit out; filling it in there would
            // turn an explicit 0 back into a time limit.
            if (!ParseUnsigned(v, kMaxIdleExit.count(), number)) {
                error = "--idle-exit needs a number of seconds from 0 to " +
                        std::to_string(kMaxIdleExit.count()) + " (0: never)";
                return std::nullopt;
            }
            options.idleExit = std::chrono::seconds(number);
        } else if (arg == "--admin-socket") {
            if (!takeValue(v))
                return std::nullopt;
            if (v.empty()) {
                error = "--admin-socket needs a path";
                return std::nullopt;
            }
            options.adminSocket = std::string(v);
        } else {
            // Quotes the whole argument from argv, since arg has lost any "=value" part by now.
            // The index still points at it, because no value was taken on the way to this branch.
            error = "unknown option '" + std::string(argv[i]) + "' (see --help)";
            return std::nullopt;
        }
    }
    // Zero cannot come from the command line for any of the settings below, as their branches
    // refuse it, so it can mark a setting that was not given. Allowing zero for one of them would
    // need another marker.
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
    return options;
}

// The caller supplies the plug-in path, so this function looks nothing up. Numeric defaults come
// from the constants, but the listen address is plain text here and must be changed by hand along
// with its default.
std::string HelpText(const std::string &defaultPluginPath) {
    using std::to_string;
    // The timeout constants are multiplied by 1000 because they count seconds while the options
    // take milliseconds: a constant of 30 seconds prints as 30000. The idle-exit default is
    // printed without the factor, as that option is given in seconds.
    return "Usage: ovkhost [--plugin PATH] [--listen HOST:PORT] [--threads N] [--web DIR]\n"
           "               [--allow-origin ORIGIN]... [--allow-user USER]... [--allow-remote]\n"
           "               [--max-connections N] [--read-timeout MS] [--idle-timeout MS]\n"
           "               [--hello-timeout MS] [--call-timeout MS] [--idle-exit SECONDS]\n"
           "               [--admin-socket PATH]\n"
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
           "  --idle-exit SECONDS   when started by socket activation, stop after this long with\n"
           "                        no connection open (default " +
           to_string(kDefaultIdleExit.count()) +
           "; 0: never); the service manager\n"
           "                        starts the host again at the next connection\n"
           "  --admin-socket PATH   the admin interface's Unix socket (default\n"
           "                        $XDG_RUNTIME_DIR/ovkhost/admin.sock)\n"
           "  --help                this text\n"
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
