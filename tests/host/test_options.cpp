/*
 * Pins down the command line: which arguments ParseOptions accepts, what they become in
 * HostOptions, which text a bad line gives, and what HelpText mentions. The parsing tests go
 * through Parse, which builds an argument vector as main would receive it. Good lines are checked
 * field by field, bad ones by their complete error text, so a reworded message has to be changed
 * here as well.
 */
#include "host/base/options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/base/host_limits.h"

namespace ovkhost {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::optional<HostOptions> Parse(const std::vector<std::string> &args, std::string &error) {
    // The first entry is the program name, which the parser skips. The others point into the
    // strings of args, which outlive the call.
    std::vector<const char *> argv{"ovkhost"};
    for (const std::string &arg : args)
        argv.push_back(arg.c_str());
    // An argument vector ends with a null pointer that the count leaves out: for two arguments the
    // vector has 4 entries and the count passed is 3.
    argv.push_back(nullptr);
    return ParseOptions(static_cast<int>(argv.size() - 1), argv.data(), error);
}

TEST(ParseOptions, NothingGivenIsEveryDefault) {
    std::string error;
    auto options = Parse({}, error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->pluginPath, "");
    EXPECT_EQ(options->listenHost, "127.0.0.1");
    EXPECT_EQ(options->listenPort, 8080);
    // Tells the default address apart from the same address typed by the user, which the host and
    // port alone could not show.
    EXPECT_FALSE(options->listenGiven);
    EXPECT_EQ(options->threads, kDefaultThreads);
    EXPECT_FALSE(options->webRoot);
    EXPECT_TRUE(options->allowedOrigins.empty());
    EXPECT_TRUE(options->allowedUsers.empty());
    EXPECT_FALSE(options->allowRemote);
    EXPECT_EQ(options->maxConnections, kDefaultMaxConnections);
    EXPECT_EQ(options->readTimeout, kDefaultReadTimeout);
    EXPECT_EQ(options->idleTimeout, kDefaultIdleTimeout);
    EXPECT_EQ(options->helloTimeout, kDefaultHelloTimeout);
    EXPECT_EQ(options->callTimeout, kDefaultWampCallTimeout);
    EXPECT_EQ(options->cardHoldGrace, kDefaultCardEventHoldGrace);
    // Unset is not the same as zero: an explicit --idle-exit 0 yields a value of 0 seconds, as a
    // case further down shows.
    EXPECT_FALSE(options->idleExit);
    EXPECT_FALSE(options->adminSocket);
    EXPECT_FALSE(options->help);
    EXPECT_FALSE(options->version);
    // A successful parse leaves the error text untouched.
    EXPECT_TRUE(error.empty());
}

TEST(ParseOptions, GoodCommandLines) {
    struct Case {
        std::vector<std::string> args;
        // Looks only at the fields its own row is about; the defaults of the others are the
        // business of the test above.
        std::function<void(const HostOptions &)> check;
    };
    const Case cases[] = {
        {{"--plugin", "/p/libovkplug.so", "--web=/srv/web"},
         [](const HostOptions &o) {
             EXPECT_EQ(o.pluginPath, "/p/libovkplug.so");
             EXPECT_EQ(o.webRoot.value_or(""), "/srv/web");
         }},
        {{"--listen", "localhost:0"},
         [](const HostOptions &o) {
             // The name is kept as written, not resolved, and port 0 is a valid port here.
             EXPECT_EQ(o.listenHost, "localhost");
             EXPECT_EQ(o.listenPort, 0);
             EXPECT_TRUE(o.listenGiven);
         }},
        {{"--listen=[::1]:65535", "--allow-remote"},
         [](const HostOptions &o) {
             // The brackets only separate an IPv6 address from the port and are not part of the
             // host. 65535 is the highest port accepted; 65536 is among the bad lines.
             EXPECT_EQ(o.listenHost, "::1");
             EXPECT_EQ(o.listenPort, 65535);
             EXPECT_TRUE(o.allowRemote);
         }},
        // A repeated option: the last value holds.
        {{"--threads", "2", "--threads=64", "--listen", "127.0.0.1:1", "--listen", "127.0.0.2:2"},
         [](const HostOptions &o) {
             // 64 is also the upper limit. A later --listen replaces host and port together, so
             // nothing of the first address remains.
             EXPECT_EQ(o.threads, 64u);
             EXPECT_EQ(o.listenHost, "127.0.0.2");
             EXPECT_EQ(o.listenPort, 2);
         }},
        // The lists keep the command line's order, both forms mixed; a value may start
        // with a dash or hold '='.
        {{"--allow-origin", "https://b.example", "--allow-user=alice", "--allow-origin=*",
          "--allow-user", "1000", "--allow-origin", "-odd=x"},
         [](const HostOptions &o) {
             // A value given as its own argument is taken whole: "-odd=x" is neither looked up as
             // an option nor split at its '='.
             EXPECT_EQ(o.allowedOrigins,
                       (std::vector<std::string>{"https://b.example", "*", "-odd=x"}));
             EXPECT_EQ(o.allowedUsers, (std::vector<std::string>{"alice", "1000"}));
         }},
        {{"--max-connections", "1000000", "--read-timeout", "1", "--idle-timeout=86400000",
          "--hello-timeout", "250", "--call-timeout", "7", "--card-hold-grace", "30"},
         [](const HostOptions &o) {
             // This row sits on the limits: 1000000 connections is the most allowed, 1 ms the
             // shortest timeout and 86400000 ms, one day, the longest. One more on either maximum
             // is refused in the next test.
             EXPECT_EQ(o.maxConnections, 1000000u);
             EXPECT_EQ(o.readTimeout, milliseconds(1));
             EXPECT_EQ(o.idleTimeout, milliseconds(86400000));
             EXPECT_EQ(o.helloTimeout, milliseconds(250));
             EXPECT_EQ(o.callTimeout, milliseconds(7));
             EXPECT_EQ(o.cardHoldGrace, milliseconds(30));
         }},
        {{"--idle-exit", "0"}, [](const HostOptions &o) { EXPECT_EQ(o.idleExit, seconds(0)); }},
        {{"--idle-exit=604800", "--admin-socket", "/run/a.sock"},
         [](const HostOptions &o) {
             // 604800 seconds are 7 days, the most that is accepted; the constant and the number
             // must stay equal.
             EXPECT_EQ(o.idleExit, kMaxIdleExit);
             EXPECT_EQ(o.adminSocket.value_or(""), "/run/a.sock");
         }},
        {{"-h"}, [](const HostOptions &o) { EXPECT_TRUE(o.help); }},
        {{"--version"}, [](const HostOptions &o) { EXPECT_TRUE(o.version); }},
        {{"--threads", "3", "--help"},
         [](const HostOptions &o) {
             // Help is a flag in the result, not an early end of parsing: the thread count given
             // before it is still there.
             EXPECT_TRUE(o.help);
             EXPECT_EQ(o.threads, 3u);
         }},
    };
    for (const Case &c : cases) {
        std::string error;
        auto options = Parse(c.args, error);
        std::string line = testing::PrintToString(c.args);
        // An assertion, because the check below dereferences the result. It leaves the whole test,
        // so the rows after a refused one do not run.
        ASSERT_TRUE(options) << line << ": " << error;
        // The checks do not know their row, so the trace adds the command line to whatever fails
        // inside them.
        SCOPED_TRACE(line);
        c.check(*options);
    }
}

TEST(ParseOptions, BadCommandLinesSayWhatIsWrong) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Shared by the five options that take milliseconds. Zero, a number with a unit and a number
    // above one day all get this same text.
    const std::string ms = " needs a number of milliseconds above 0";
    // Three stages show in these rows. Names are settled first, so "-x=2" is unknown while "-h=1"
    // is a known flag with a value too many. Then a missing value differs from an empty one:
    // "--plugin" at the end of the line needs a value, "--plugin=" needs a path. Ranges and forms
    // come last: an IPv6 address must be bracketed, because in "::1:80" the port cannot be told
    // from the address, and a number may have no sign.
    const Case cases[] = {
        {{"--bogus"}, "unknown option '--bogus' (see --help)"},
        {{"--bogus=1"}, "unknown option '--bogus=1' (see --help)"},
        {{"-x"}, "unknown option '-x' (see --help)"},
        {{"stray"}, "unknown option 'stray' (see --help)"},
        {{"--"}, "unknown option '--' (see --help)"},
        {{"--threads", "2", "3"}, "unknown option '3' (see --help)"},
        // Unknown arguments are reported before any value is checked.
        {{"--threads", "0", "--bogus"}, "unknown option '--bogus' (see --help)"},
        {{"--plugin"}, "option --plugin needs a value"},
        {{"--web", "/w", "--allow-origin"}, "option --allow-origin needs a value"},
        {{"--help=yes"}, "option --help takes no value"},
        {{"-h=1"}, "option -h takes no value"},
        {{"-x=2"}, "unknown option '-x=2' (see --help)"},
        {{"--allow-remote=false"}, "option --allow-remote takes no value"},
        {{"--allow-remote="}, "option --allow-remote takes no value"},
        // "--name=" is the empty value, never the next argument.
        {{"--plugin=", "--threads", "2"}, "--plugin needs a path"},
        {{"--web="}, "--web needs a directory"},
        {{"--admin-socket="}, "--admin-socket needs a path"},
        {{"--allow-user="}, "--allow-user needs a user name or a numeric uid"},
        {{"--listen", "127.0.0.1"},
         "--listen needs HOST:PORT (for example 127.0.0.1:8080), not '127.0.0.1'"},
        {{"--listen=::1:80"},
         "--listen needs HOST:PORT (for example 127.0.0.1:8080), not '::1:80'"},
        {{"--listen", "[::1]80"},
         "--listen needs HOST:PORT (for example 127.0.0.1:8080), not '[::1]80'"},
        {{"--listen", ":80"}, "--listen needs HOST:PORT (for example 127.0.0.1:8080), not ':80'"},
        {{"--listen", "h:65536"},
         "--listen needs HOST:PORT (for example 127.0.0.1:8080), not 'h:65536'"},
        {{"--threads", "0"}, "--threads needs a number from 1 to 64"},
        {{"--threads", "65"}, "--threads needs a number from 1 to 64"},
        {{"--threads", "+4"}, "--threads needs a number from 1 to 64"},
        {{"--max-connections", "1000001"}, "--max-connections needs a number from 1 to 1000000"},
        {{"--read-timeout", "0"}, "--read-timeout" + ms},
        {{"--idle-timeout", "86400001"}, "--idle-timeout" + ms},
        {{"--hello-timeout", "0"}, "--hello-timeout" + ms},
        {{"--call-timeout", "1s"}, "--call-timeout" + ms},
        {{"--card-hold-grace", "0"}, "--card-hold-grace" + ms},
        {{"--idle-exit", "604801"},
         "--idle-exit needs a number of seconds from 0 to 604800 (0: never)"},
        {{"--idle-exit", "-1"},
         "--idle-exit needs a number of seconds from 0 to 604800 (0: never)"},
        // The first bad value in command-line order is the one reported.
        {{"--threads", "1", "--threads", "0", "--plugin="},
         "--threads needs a number from 1 to 64"},
    };
    for (const Case &c : cases) {
        // A fresh string for each row, so that a message left from the row before cannot pass for
        // this one.
        std::string error;
        EXPECT_FALSE(Parse(c.args, error)) << testing::PrintToString(c.args);
        EXPECT_EQ(error, c.error) << testing::PrintToString(c.args);
    }
}

TEST(HelpText, NamesEveryOptionAndItsDefault) {
    // The default plug-in path is the caller's to give; the list below expects to find it in the
    // text.
    std::string help = HelpText("/usr/lib/x/libovkplug.so");
    // Each entry is searched for anywhere in the text, so a default is shown to be present but not
    // to stand beside its option. Entries such as "(default 4:" stay open because the help goes on
    // after the number. The defaults are written out here, so a new default in the help needs a
    // new entry.
    for (const char *text : {"--plugin PATH",
                             "--listen HOST:PORT",
                             "--allow-remote",
                             "--threads N",
                             "--web DIR",
                             "--allow-origin ORIGIN",
                             "--allow-user USER",
                             "--max-connections N",
                             "--read-timeout MS",
                             "--idle-timeout MS",
                             "--hello-timeout MS",
                             "--call-timeout MS",
                             "--card-hold-grace MS",
                             "--idle-exit SECONDS",
                             "--admin-socket PATH",
                             "--help",
                             "(default /usr/lib/x/libovkplug.so)",
                             "(default 127.0.0.1:8080",
                             "(default 4:",
                             "(default 256)",
                             "(default 30000)",
                             "(default 60000)",
                             "(default 10000)",
                             "(default 300;",
                             "admin.sock)",
                             "SIGHUP",
                             "OVK_SETTINGS",
                             "LISTEN_FDS"})
        EXPECT_NE(help.find(text), std::string::npos) << text;
}

} // namespace
} // namespace ovkhost
