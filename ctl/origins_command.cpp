// ovkctl origins list | allow ORIGIN | revoke ORIGIN: "AllowedOrigins" of the settings file,
// edited in place, then the running host reloaded through its admin socket.
#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <json/json.h>

#include "ctl/admin_client.h"
#include "ctl/commands.h"
#include "ctl/ctl_context.h"
#include "ctl/origin_text.h"
#include "ctl/settings_edit.h"
#include "rules/json_object.h"
#include "rules/origin_syntax.h"

namespace ovkctl {
namespace {

// One instance serves all three subcommands: the parser fills it, then the chosen command's
// callback reads it. Only list reads json; only allow and revoke read origin and noReload.
struct OriginsArgs {
    bool json = false;
    std::string origin;
    bool noReload = false;
};

void Error(const std::string &text) {
    // Errors and warnings go to stderr, which keeps the JSON that list prints on stdout parseable.
    // Neither helper touches the exit code; that is left to the caller.
    std::cerr << "ovkctl: error: " << text << '\n';
}
void Warning(const std::string &text) {
    std::cerr << "ovkctl: warning: " << text << '\n';
}

// A member of an answer, or nothing of it when it is missing or of another type: the
// answer comes from another program, and a surprise in it must not stop ovkctl.
std::string StringMember(const Json::Value &object, const char *name) {
    // The isObject test has to come first, because JsonCpp does not accept a lookup by name in a
    // value such as a string or an array.
    if (!object.isObject() || !object[name].isString())
        return {};
    return object[name].asString();
}

bool BoolMember(const Json::Value &object, const char *name) {
    // A missing member counts as false, so a reload report without "originsFromCommandLine" is
    // taken as a host that uses the file.
    return object.isObject() && object[name].isBool() && object[name].asBool();
}

std::vector<std::string> Strings(const Json::Value &array) {
    // Anything but an array gives an empty list, and items that are not strings are dropped
    // without a word.
    std::vector<std::string> out;
    if (array.isArray())
        for (const Json::Value &item : array)
            if (item.isString())
                out.push_back(item.asString());
    return out;
}

bool Contains(const std::vector<std::string> &list, const std::string &item) {
    // The match is exact, with no folding of case or default ports; a caller that wants spellings
    // to be equal must serialise them first.
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::string Joined(const std::vector<std::string> &items) {
    std::string out;
    for (const std::string &item : items)
        out += (out.empty() ? "" : ", ") + item;
    return out;
}

// Reads the file for an edit or a listing; on failure says why and sets the exit code.
std::optional<SettingsSnapshot> Load(const CtlContext &context, int &exitCode,
                                     bool forEdit = true) {
    SettingsEditError error;
    auto snapshot = forEdit ? ReadSettingsForEdit(context.settingsPath, error)
                            : ReadSettingsUnlocked(context.settingsPath, error);
    // exitCode is written only on failure, so callers start it at kExitOk and return it just when
    // no snapshot came back. error.io separates trouble reading the file from other refusals.
    if (!snapshot) {
        Error(error.message);
        exitCode = error.io ? kExitIoError : kExitFailed;
    }
    return snapshot;
}

// Entries of the list the host would refuse, so that it keeps its old lists at a reload.
void WarnUnusable(const std::vector<std::string> &origins) {
    // This only reports: the list is neither cleaned nor rejected, and the exit code stays as it
    // is.
    for (const std::string &origin : origins) {
        std::string why;
        if (!ovk::rules::IsValidOriginText(origin, why))
            Warning("the list also holds '" + origin + "', which the host refuses (" + why +
                    "): it keeps its old lists until that entry is revoked");
    }
}

// The host's own origins (its web root on the address it listens at) are allowed whatever
// the file says, so they are no difference.
bool IsHostsOwn(const std::string &origin, const std::string &listen) {
    auto colon = listen.rfind(':');
    if (colon == std::string::npos || origin.rfind("http://", 0) != 0)
        return false;
    std::string port = listen.substr(colon + 1);
    std::string authority = origin.substr(7);
    auto portColon = authority.rfind(':');
    if (portColon == std::string::npos || authority.substr(portColon + 1) != port)
        return false;
    std::string host = authority.substr(0, portColon);
    std::string listenHost = listen.substr(0, colon);
    // The three loopback names match whichever address the host listens at; listenHost adds the
    // address itself when it is another one.
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == listenHost;
}

// What the running host reports of its origins, when it can be asked.
struct HostOrigins {
    std::vector<std::string> origins;
    std::string source;
    bool fromCommandLine = false;
    std::vector<std::string> extra;   // allowed by the host, not in the file
    std::vector<std::string> missing; // in the file, not allowed by the host
    // Origins from the command line count as a difference even when both lists are equal, because
    // later edits of the file would not reach that host.
    bool Differs() const { return fromCommandLine || !extra.empty() || !missing.empty(); }
};

std::optional<HostOrigins> AskHost(const CtlContext &context, const std::vector<std::string> &file,
                                   std::string &why) {
    AdminError error;
    auto answer = AdminRequest(context.adminSocket, "GET", "/status", "", error);
    if (!answer) {
        why = error.message;
        return std::nullopt;
    }
    // Any status but 200 leaves this empty, so an error answer, a body that does not parse and a
    // missing list all end in the same refusal below.
    std::optional<Json::Value> status;
    if (answer->status == 200)
        status = ovk::rules::ParseJsonObject(answer->body);
    if (!status || !(*status)["allowedOrigins"].isArray()) {
        why = "the host at " + context.adminSocket + " did not report its origins (status " +
              std::to_string(answer->status) + ")";
        return std::nullopt;
    }
    HostOrigins host;
    host.origins = Strings((*status)["allowedOrigins"]);
    host.source = StringMember(*status, "originsSource");
    host.fromCommandLine = host.source.rfind("--allow-origin", 0) == 0;
    std::string listen = StringMember((*status)["host"], "listen");
    // With A and B in the file and B, C and its own origin at the host, extra becomes C and
    // missing becomes A. Own origins are filtered only here: one that is also in the file is found
    // in host.origins and so is not missing.
    for (const std::string &origin : host.origins)
        if (!Contains(file, origin) && !IsHostsOwn(origin, listen))
            host.extra.push_back(origin);
    for (const std::string &origin : file)
        if (!Contains(host.origins, origin))
            host.missing.push_back(origin);
    return host;
}

int List(const CtlContext &context, const OriginsArgs &args) {
    int exitCode = kExitOk;
    auto snapshot = Load(context, exitCode, false);
    if (!snapshot)
        return exitCode;
    // An absent member and an empty list are the same for the comparison, but the text output
    // below still tells them apart through snapshot->origins.
    std::vector<std::string> origins = snapshot->origins.value_or(std::vector<std::string>{});
    std::string why;
    // A host that cannot be asked does not fail the listing: why is printed in place of the
    // comparison, and the exit code stays kExitOk.
    auto host = AskHost(context, origins, why);

    if (args.json) {
        Json::Value out(Json::objectValue);
        out["settingsFile"] = snapshot->path;
        out["fileFound"] = snapshot->found;
        // Set as an array before the loop, so that a list without entries prints as [] and not as
        // null.
        out["origins"] = Json::Value(Json::arrayValue);
        for (const std::string &origin : origins)
            out["origins"].append(origin);
        if (host) {
            Json::Value &h = out["host"];
            h["origins"] = Json::Value(Json::arrayValue);
            for (const std::string &origin : host->origins)
                h["origins"].append(origin);
            h["source"] = host->source;
            h["fromCommandLine"] = host->fromCommandLine;
            h["differs"] = host->Differs();
            h["extra"] = Json::Value(Json::arrayValue);
            for (const std::string &origin : host->extra)
                h["extra"].append(origin);
            h["missing"] = Json::Value(Json::arrayValue);
            for (const std::string &origin : host->missing)
                h["missing"].append(origin);
        } else {
            // Scripts can tell an unknown host list, null with hostError, from a host that allows
            // nothing, which has an object with an empty origins array.
            out["host"] = Json::Value(Json::nullValue);
            out["hostError"] = why;
        }
        std::cout << ovk::rules::IndentedJson(out) << '\n';
        return kExitOk;
    }

    // The tests go from the widest gap to the narrowest, no file, no member, no entries, so that
    // each message names the actual cause.
    if (!snapshot->found)
        std::cout << "There is no settings file at " << snapshot->path
                  << ": the host allows only its own origins.\n";
    else if (!snapshot->origins)
        std::cout << snapshot->path
                  << " has no \"AllowedOrigins\": the host allows only its own origins.\n";
    else if (origins.empty())
        std::cout << "\"AllowedOrigins\" in " << snapshot->path
                  << " is empty: the host allows only its own origins.\n";
    else
        std::cout << "\"AllowedOrigins\" in " << snapshot->path << ":\n";
    for (const std::string &origin : origins)
        std::cout << "  " << origin << '\n';
    WarnUnusable(origins);
    // The command-line case must come before Differs(), which is also true for it; otherwise the
    // reader would be told to run a reload that cannot make the file's list apply.
    if (!host) {
        std::cout << "The running host's list is not known: " << why << ".\n";
    } else if (host->fromCommandLine) {
        std::cout << "The running host differs: it takes its origins from --allow-origin on "
                     "its command line ("
                  << Joined(host->origins) << "), so this list does not apply.\n";
    } else if (host->Differs()) {
        std::cout << "The running host differs:";
        if (!host->extra.empty())
            std::cout << " it still allows " << Joined(host->extra) << ";";
        if (!host->missing.empty())
            std::cout << " it does not allow " << Joined(host->missing) << " yet;";
        std::cout << " run ovkctl reload to apply the file.\n";
    } else {
        std::cout << "The running host allows the same, besides its own origins.\n";
    }
    return kExitOk;
}

// After the file changed: the host re-reads it, as at SIGHUP.
int Reload(const CtlContext &context) {
    // The file has already been written when this runs, and no failure here undoes it. The exit
    // code therefore tells whether the running host took the change, not whether the edit was
    // made.
    AdminError error;
    auto answer = AdminRequest(context.adminSocket, "POST", "/reload", "", error);
    if (!answer) {
        // A host that is not running is the one request failure that counts as success, since it
        // has no old list in force and reads the file when it starts.
        if (error.notRunning) {
            std::cout << "The host is not running (" << error.message
                      << "): the change takes effect when it starts.\n";
            return kExitOk;
        }
        if (error.unreachable) {
            Warning(error.message + "; the host was not reloaded, so a running host keeps its "
                                    "old list until its next reload (ovkctl reload)");
            return kExitNoHost;
        }
        Warning(error.message + "; the change takes effect at the host's next reload "
                                "(ovkctl reload)");
        return kExitFailed;
    }
    // Handled before the body is parsed, so that the operator hears of a host without this request
    // and not of a malformed report.
    if (answer->status == 404) {
        Warning("the host at " + context.adminSocket +
                " has no reload on its admin socket (it answered 404); restart it, or send it "
                "SIGHUP, for the change to take effect");
        return kExitFailed;
    }
    auto body = ovk::rules::ParseJsonObject(answer->body);
    // Apart from 404, the HTTP status decides nothing: the boolean in the body does. An error
    // status with "reloaded": false still reaches the branch below that prints the host's reason.
    if (!body || !(*body)["reloaded"].isBool()) {
        Warning("the host answered the reload with status " + std::to_string(answer->status) +
                " and no report of it; see its log, and run ovkctl reload once it is fixed");
        return kExitFailed;
    }
    if (!(*body)["reloaded"].asBool()) {
        std::string why = StringMember(*body, "error");
        Warning(
            "the host kept its lists: " + (why.empty() ? "it gave no reason, see its log" : why) +
            "; fix the settings file and run ovkctl reload");
        return kExitFailed;
    }
    // The reload itself worked, yet the result is a failure, because the edit the operator asked
    // for has no effect on this host.
    if (BoolMember(*body, "originsFromCommandLine")) {
        Warning("the host reloaded, but it takes its origins from --allow-origin on its command "
                "line, so the file's list does not apply; start it without --allow-origin to "
                "use the file");
        return kExitFailed;
    }
    std::cout << "The host reloaded: " << StringMember(*body, "changes") << ".\n";
    return kExitOk;
}

int Write(const CtlContext &context, const OriginsArgs &args, SettingsSnapshot &snapshot,
          const std::vector<std::string> &origins, const std::string &what) {
    SettingsEditError error;
    auto written = WriteAllowedOrigins(snapshot, origins, error);
    // The file is in place: another edit may start while this one waits on the host.
    snapshot.lock.reset();
    if (!written) {
        Error(error.message);
        return error.io ? kExitIoError : kExitFailed;
    }
    std::cout << what << ": " << written->done << ".\n";
    if (!written->warning.empty())
        Warning(written->warning);
    // Warned of before the reload, so that when the host then keeps its lists the entry to blame
    // is already on the screen.
    WarnUnusable(origins);
    if (args.noReload) {
        std::cout << "The host was not reloaded: the change takes effect at its next reload "
                     "(ovkctl reload) or start.\n";
        return kExitOk;
    }
    return Reload(context);
}

int Allow(const CtlContext &context, const OriginsArgs &args) {
    std::string why;
    // The text is checked before the settings are read, so a mistyped origin cannot lead to a
    // write. A warning from OriginWarning, by contrast, does not stop the command.
    auto origin = SerialiseOrigin(args.origin, why);
    if (!origin) {
        Error("'" + args.origin + "' is not an origin: " + why + "; nothing was changed");
        return kExitFailed;
    }
    if (auto warning = OriginWarning(*origin))
        Warning(*warning);
    int exitCode = kExitOk;
    auto snapshot = Load(context, exitCode, false);
    if (!snapshot)
        return exitCode;
    // With no file or no member the list starts empty, and the first allow writes a list of one.
    std::vector<std::string> origins = snapshot->origins.value_or(std::vector<std::string>{});
    // The host compares exactly: another spelling of the origin in the file lets no page in.
    if (Contains(origins, *origin)) {
        std::cout << *origin << " is already allowed in " << snapshot->path
                  << "; nothing was changed.\n";
        return kExitOk;
    }
    // Appended at the end, so the existing entries keep their order and spelling.
    origins.push_back(*origin);
    return Write(context, args, *snapshot, origins, "Allowed " + *origin);
}

int Revoke(const CtlContext &context, const OriginsArgs &args) {
    // Every spelling of the origin goes; an entry the host refuses goes by its exact text too.
    std::string why;
    std::string wanted = SerialiseOrigin(args.origin, why).value_or(args.origin);
    int exitCode = kExitOk;
    auto snapshot = Load(context, exitCode, false);
    if (!snapshot)
        return exitCode;
    std::vector<std::string> origins = snapshot->origins.value_or(std::vector<std::string>{});
    std::vector<std::string> kept;
    for (const std::string &entry : origins) {
        std::string ignored;
        auto serialised = SerialiseOrigin(entry, ignored);
        bool match =
            entry == args.origin || entry == wanted || (serialised && *serialised == wanted);
        if (!match)
            kept.push_back(entry);
    }
    // The loop can only leave entries out, so equal sizes mean that nothing matched, and the file
    // is not rewritten.
    if (kept.size() == origins.size()) {
        Error(wanted + " is not on the list in " +
              (snapshot->found ? snapshot->path
                               : "the settings file (there is none at " + snapshot->path + ")") +
              "; nothing was changed (ovkctl origins list shows the list)");
        return kExitFailed;
    }
    // kept may be empty here: revoking the last origin writes an empty list.
    return Write(context, args, *snapshot, kept, "Revoked " + wanted);
}

} // namespace

void AddOriginsCommand(CLI::App &app, CtlContext &context) {
    // Each callback holds a copy of this pointer, so the arguments the options write into outlive
    // this function. context is captured by reference and must live until parsing is over.
    auto args = std::make_shared<OriginsArgs>();
    auto *origins = app.add_subcommand(
        "origins", "Shows and edits the web sites (origins) whose pages may use the host");
    origins->footer("The list is \"AllowedOrigins\" of the settings file; an edit keeps the "
                    "file's other members, its layout, mode and owner.");
    // Exactly one subcommand is accepted per run, which is why allow and revoke can bind ORIGIN
    // and --no-reload to the same fields.
    origins->require_subcommand(1);

    auto *list = origins->add_subcommand(
        "list", "Prints the file's allowed origins and whether the running host's list differs");
    list->footer("The host differs when it has not reloaded the file since it changed, or when "
                 "it was started with --allow-origin, which wins over the file.");
    list->add_flag("--json", args->json,
                   "print the file's list and the host's as JSON, for scripts");
    // Runs while the app parses, after main has filled in the socket and settings paths. The
    // result travels through context.exitCode, which main returns.
    list->callback([&context, args] { context.exitCode = List(context, *args); });

    const char *originHelp = "the site's origin, scheme://host[:port], such as "
                             "https://bank.example (case, a default port and a trailing '/' "
                             "are taken as the browser writes them)";
    const char *noReloadHelp = "only edit the file; the host applies it at its next reload "
                               "(ovkctl reload) or start";
    const char *exitCodes =
        "Exit status: 0 done (also when the host is not running: the change applies when it "
        "starts), 1 refused or the host did not take the change (a warning says why), 4 the "
        "settings file could not be read or written.";
    auto *allow = origins->add_subcommand(
        "allow", "Adds ORIGIN to the allowed origins and reloads the host, so that pages of "
                 "that site pass without a restart");
    // The std::string is needed for the +, as exitCodes is a plain pointer and two pointers cannot
    // be added.
    allow->footer(std::string("The settings file is created when there is none. An origin "
                              "already there is left as it is. ") +
                  exitCodes);
    allow->add_option("ORIGIN", args->origin, originHelp)->required();
    allow->add_flag("--no-reload", args->noReload, noReloadHelp);
    allow->callback([&context, args] { context.exitCode = Allow(context, *args); });

    auto *revoke = origins->add_subcommand(
        "revoke", "Removes ORIGIN from the allowed origins and reloads the host, so that pages "
                  "of that site are refused again");
    revoke->footer(std::string("An ORIGIN that is not on the list is refused (exit 1). ") +
                   exitCodes);
    revoke->add_option("ORIGIN", args->origin, originHelp)->required();
    revoke->add_flag("--no-reload", args->noReload, noReloadHelp);
    revoke->callback([&context, args] { context.exitCode = Revoke(context, *args); });
}

} // namespace ovkctl
