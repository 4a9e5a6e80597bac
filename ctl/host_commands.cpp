// status, metrics, events, reload: what the running host reports on its admin socket.
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <json/value.h>

#include "ctl/admin_client.h"
#include "ctl/commands.h"
#include "ctl/ctl_context.h"
#include "rules/json_object.h"
#include "rules/list_source.h"

namespace ovkctl {
namespace {

// A member as one word or phrase: texts as they are, anything else as JSON.
std::string Plain(const Json::Value &value) {
    if (value.isString())
        return value.asString();
    // A const lookup of an absent member yields null, so a field the host did not send prints as
    // "none" instead of stopping the command.
    if (value.isNull())
        return "none";
    return ovk::rules::CompactJson(value);
}

// Puts ", " before each item once something has been written: ["a", "b"] gives "a, b". An empty or
// null list runs no iteration and gives "none".
std::string Joined(const Json::Value &list) {
    std::string out;
    for (const Json::Value &item : list)
        out += (out.empty() ? "" : ", ") + Plain(item);
    return out.empty() ? "none" : out;
}

// For requests that got no answer to judge. It only records the exit code, 3 when the host could
// not be reached and 1 otherwise, so the caller has to return by itself.
void Fail(CtlContext &context, const AdminError &error) {
    std::cerr << "ovkctl: error: " << error.message << '\n';
    context.exitCode = error.unreachable ? kExitNoHost : kExitFailed;
}

// One request whose answer must be 200; nothing (and the exit code set) otherwise.
std::optional<AdminAnswer> Ask(CtlContext &context, std::string_view method,
                               std::string_view target) {
    AdminError error;
    auto answer = AdminRequest(context.adminSocket, method, target, {}, error);
    if (!answer) {
        Fail(context, error);
        return std::nullopt;
    }
    // Handed on whatever its status: only a request without an answer ends in nullopt. Callers
    // therefore pass the result to ExpectOk before they use the body.
    return answer;
}

// Returns nothing to the caller: a status other than 200 shows only in context.exitCode, which the
// caller must test, or return regardless. An answer of 200 leaves the exit code as it was.
void ExpectOk(CtlContext &context, const AdminAnswer &answer, std::string_view target) {
    if (answer.status == 200)
        return;
    std::cerr << "ovkctl: error: the host answered " << target << " with status " << answer.status
              << ": " << answer.body
              << (answer.body.empty() || answer.body.back() != '\n' ? "\n" : "")
              << "ovkctl: error: is the program at " << context.adminSocket
              << " an ovkhost of this version?\n";
    context.exitCode = kExitFailed;
}

// Reads through const references, so absent members come back as null and are not inserted. A
// whole absent section such as "host" is null too, and its fields then print as "none".
void PrintStatus(const Json::Value &s) {
    const Json::Value &host = s["host"];
    std::cout << "host: ovkhost " << Plain(host["version"]) << ", pid " << Plain(host["pid"])
              << ", up " << Plain(host["uptimeSeconds"]) << " s, serving http://"
              << Plain(host["listen"])
              << (host["socketActivated"].asBool() ? " (socket-activated)" : "") << '\n';
    std::cout << "settings file: " << Plain(host["settingsFile"]) << '\n';
    std::cout << "admin socket: " << Plain(host["adminSocket"]) << '\n';
    const Json::Value &plugin = s["plugin"];
    std::cout << "plug-in: " << Plain(plugin["path"])
              << (plugin["version"].isNull() ? "" : ", version " + Plain(plugin["version"]))
              << '\n';
    const Json::Value &engine = s["engine"];
    // A null "loaded" counts as false and takes the branch for an engine that is not loaded. The
    // details below are each left out when null, so the line never says "version none".
    if (engine["loaded"].asBool()) {
        std::cout << "engine: loaded";
        if (!engine["version"].isNull())
            std::cout << ", version " << Plain(engine["version"]);
        if (!engine["generation"].isNull())
            std::cout << ", generation " << Plain(engine["generation"]);
        if (!engine["directory"].isNull())
            std::cout << ", from " << Plain(engine["directory"]);
        std::cout << '\n';
    } else {
        std::cout << "engine: not loaded (a health request loads it: curl http://"
                  << Plain(host["listen"]) << "/security/ovk/health)\n";
    }
    std::cout << "allowed origins: " << Joined(s["allowedOrigins"]) << " ("
              << ovk::rules::SourcePhrase(Plain(s["originsSource"])) << ")\n";
    std::cout << "allowed users: " << Joined(s["allowedUsers"]) << " ("
              << ovk::rules::SourcePhrase(Plain(s["usersSource"])) << ")\n";
    const Json::Value &sessions = s["sessions"];
    std::cout << "sessions: " << Plain(sessions["http"]) << " HTTP, " << Plain(sessions["wamp"])
              << " WAMP";
    // Member names are origins and values are counts; the empty name stands for sessions that sent
    // no Origin. {"": 1, "x": 2} becomes " (without Origin: 1, x: 2)", and with no members the
    // parentheses are dropped as well.
    std::string byOrigin;
    for (const std::string &origin : sessions["wampByOrigin"].getMemberNames())
        byOrigin += (byOrigin.empty() ? "" : ", ") +
                    (origin.empty() ? std::string("without Origin") : origin) + ": " +
                    Plain(sessions["wampByOrigin"][origin]);
    std::cout << (byOrigin.empty() ? "" : " (" + byOrigin + ")") << '\n';
    std::cout << "subscriptions: " << Plain(s["subscriptions"]) << '\n';
    const Json::Value &cardEvents = s["cardEvents"];
    // Without a "cardEvents" object the whole line is left out, rather than printed as not
    // enabled.
    if (cardEvents.isObject()) {
        std::cout << "card events: ";
        // The states are tested in order: not enabled ends the line; otherwise the holder is
        // named, then "held" false means free, and "inGrace" matters only while "held" is true.
        if (!cardEvents["enabled"].asBool())
            std::cout << "not enabled";
        else
            std::cout << "for "
                      << (cardEvents["origin"].isNull() ? std::string("callers without Origin")
                                                        : Plain(cardEvents["origin"]))
                      << (!cardEvents["held"].asBool() ? ", free for another site to enable"
                          : cardEvents["inGrace"].asBool()
                              ? ", held for a few seconds after its page closed"
                              : ", held while its page is open");
        std::cout << '\n';
    }
    const Json::Value &refusals = s["refusals"];
    std::cout << "refusals since the start:";
    const char *sep = " ";
    // A fixed list keeps the order of the output steady. A reason absent from the answer prints as
    // "none", and one the host counts under another name is not shown here.
    for (const char *reason : {"origin", "user", "cross-site", "limits", "reader-busy"}) {
        std::cout << sep << reason << " " << Plain(refusals[reason]);
        sep = ", ";
    }
    std::cout << '\n';
    const Json::Value &warnings = s["warnings"];
    // True for a null value as well as for an empty array, so an absent list also reads as no
    // warnings.
    if (warnings.empty()) {
        std::cout << "recent warnings: none\n";
        return;
    }
    std::cout << "recent warnings:\n";
    for (const Json::Value &warning : warnings)
        std::cout << "  " << Plain(warning["time"]) << " " << Plain(warning["text"]) << '\n';
}

void Status(CtlContext &context, bool json) {
    auto answer = Ask(context, "GET", "/status");
    if (!answer)
        return;
    ExpectOk(context, *answer, "/status");
    // ExpectOk reports through the exit code alone, so this test is what stops a refused answer
    // from being printed as a status. It relies on the code still being kExitOk when the command
    // starts.
    if (context.exitCode != kExitOk)
        return;
    // The body goes out unparsed, so --json still shows an answer that the parser below would
    // reject.
    if (json) {
        std::cout << answer->body;
        if (!answer->body.empty() && answer->body.back() != '\n')
            std::cout << '\n';
        return;
    }
    auto status = ovk::rules::ParseJsonObject(answer->body);
    if (!status) {
        std::cerr << "ovkctl: error: the host's status is not JSON; try ovkctl status --json\n";
        context.exitCode = kExitFailed;
        return;
    }
    PrintStatus(*status);
}

void MetricsCommand(CtlContext &context) {
    auto answer = Ask(context, "GET", "/metrics");
    if (!answer)
        return;
    ExpectOk(context, *answer, "/metrics");
    if (context.exitCode == kExitOk)
        std::cout << answer->body;
}

// "TIME TYPE key=value ...": the members that say most first, the rest in name order.
std::string EventLine(std::string_view line) {
    // A line that does not parse as a JSON object is printed as it came, so no event is lost to
    // its format.
    auto event = ovk::rules::ParseJsonObject(line);
    if (!event)
        return std::string(line);
    std::string out = Plain((*event)["time"]) + " " + Plain((*event)["type"]);
    // Holds the names already written, so that the second pass over all members does not repeat
    // them. Time and type are in it from the start because they are printed without their names.
    std::set<std::string> done = {"time", "type"};
    // Absent members are skipped, not printed as "none". {"time": "T", "type": "x", "peer": "p",
    // "reason": "r", "a": 1} gives "T x reason=r peer=p a=1": the listed names first, then what is
    // left.
    auto add = [&](const std::string &name) {
        if (done.count(name) || !event->isMember(name))
            return;
        done.insert(name);
        out += " " + name + "=" + Plain((*event)[name]);
    };
    for (const char *name :
         {"reason", "origin", "event", "peer", "sessions", "held", "detail", "data"})
        add(name);
    for (const std::string &name : event->getMemberNames())
        add(name);
    return out;
}

void Events(CtlContext &context, bool json) {
    // Shared with the callback by reference: AdminFollow must store the status here before it
    // delivers a line, since with the initial 0 a line would be taken for part of a refusal.
    unsigned status = 0;
    AdminError error;
    std::string refusal;
    bool followed = AdminFollow(
        context.adminSocket, "/events",
        [&](std::string_view line) {
            // With another status the lines are the body of an error answer, not events. They are
            // collected for ExpectOk to print after the stream ends.
            if (status != 200) {
                refusal += std::string(line);
                return true;
            }
            if (line.empty())
                return true;
            // endl flushes after each event, so a reader at the other end of a pipe sees it at
            // once and not when a buffer fills.
            std::cout << (json ? std::string(line) : EventLine(line)) << std::endl;
            return true;
        },
        status, error);
    if (!followed) {
        Fail(context, error);
        return;
    }
    if (status != 200) {
        // Packs the collected lines as an ordinary answer, so a refused stream gets the same
        // message and exit code as the other commands.
        AdminAnswer answer{status, "", refusal, std::nullopt};
        ExpectOk(context, answer, "/events");
        return;
    }
    // Goes to stderr, which keeps stdout to events alone; the exit code stays as it was.
    std::cerr << "ovkctl: the host ended the event stream (it is stopping)\n";
}

void Reload(CtlContext &context) {
    AdminError error;
    auto answer = AdminRequest(context.adminSocket, "POST", "/reload", {}, error);
    if (!answer) {
        Fail(context, error);
        return;
    }
    auto result = ovk::rules::ParseJsonObject(answer->body);
    // The body decides, not the status: any answer with a boolean "reloaded" is taken as the
    // host's result, so a refusal sent with an error status still has its reason printed below.
    if (!result || !(*result)["reloaded"].isBool()) {
        // ExpectOk ignores a 200, so a 200 whose body is not a reload result is passed on as 500
        // to be reported and to set the exit code. Another status, say 404, is passed unchanged.
        ExpectOk(context,
                 AdminAnswer{answer->status == 200 ? 500u : answer->status, "", answer->body,
                             std::nullopt},
                 "/reload");
        return;
    }
    // Checked before the outcome, so the warning appears whether or not the lists were reloaded.
    // It does not change the exit code.
    if ((*result)["originsFromCommandLine"].asBool())
        std::cerr << "ovkctl: warning: the host was started with --allow-origin: the settings "
                     "file's \"AllowedOrigins\" do not apply until it is started without it\n";
    if (!(*result)["reloaded"].asBool()) {
        std::cerr << "ovkctl: error: the host kept its lists: " << Plain((*result)["error"])
                  << "; mend the settings file and run ovkctl reload again\n";
        context.exitCode = kExitFailed;
        return;
    }
    std::cout << Plain((*result)["changes"]) << '\n';
}

} // namespace

// The callbacks run when the command line is parsed, after this function has returned. They hold
// context by reference, so it must outlive the parsing of app.
void AddHostCommands(CLI::App &app, CtlContext &context) {
    // Shared ownership because the option writes to this flag and the callback reads it after this
    // function's locals are gone; the callback's copy of the pointer keeps it alive.
    auto json = std::make_shared<bool>(false);
    auto *status = app.add_subcommand(
        "status", "Shows the running host: its version, uptime and address, the plug-in, the "
                  "engine (loaded, version, generation, directory), the allowed origins and "
                  "users, open sessions per origin, subscriptions, refusals by reason and the "
                  "last warnings.");
    status->add_flag("--json", *json, "print the host's status as the JSON object it sends");
    // The flag is read inside the callback, once parsing has set it; reading it here would always
    // give false.
    status->callback([&context, json] { Status(context, *json); });

    app.add_subcommand("metrics",
                       "Prints the host's counters in the Prometheus text format: requests by "
                       "route, \"API\" value and status, plug-in call time, WAMP sessions, "
                       "calls and events, refusals by reason.")
        ->callback([&context] { MetricsCommand(context); });

    auto eventsJson = std::make_shared<bool>(false);
    auto *events = app.add_subcommand(
        "events", "Follows the host's events as they happen, one line each: every card event "
                  "the plug-in publishes, whatever the origin, and every refusal. Runs until "
                  "interrupted (Ctrl-C) or the host stops.");
    events->add_flag("--json", *eventsJson, "print each event as the JSON line the host sends");
    events->callback([&context, eventsJson] { Events(context, *eventsJson); });

    app.add_subcommand("reload",
                       "Makes the host read the settings file again (as SIGHUP does) and prints "
                       "what changed; exits 1 when the host kept its lists, with the reason.")
        ->callback([&context] { Reload(context); });
}

} // namespace ovkctl
