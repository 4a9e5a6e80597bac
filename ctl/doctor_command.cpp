// ovkctl doctor [--listen HOST:PORT] [--json]: what stands between a page and the engine,
// each check with a verdict and what to do.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <iostream>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <CLI/CLI.hpp>
#include <json/json.h>

#include "ctl/admin_client.h"
#include "ctl/commands.h"
#include "ctl/ctl_context.h"
#include "ctl/engine_probe.h"
#include "ctl/host_user.h"
#include "ctl/loopback_check.h"
#include "ctl/origin_text.h"
#include "ctl/path_trust.h"
#include "ctl/plugin_settings.h"
#include "ctl/port_owner.h"
#include "ctl/shown_text.h"
#include "ctl/socket_unit.h"
#include "ctl/token_files.h"
#include "platform/settings.h"
#include "platform/utf16.h"
#include "rules/engine_files.h"
#include "rules/installed_plugin.h"
#include "rules/json_object.h"
#include "rules/list_source.h"
#include "rules/origin_syntax.h"
#include "rules/settings_file.h"
#include "rules/settings_members.h"
#include "rules/token_names.h"

namespace ovkctl {
namespace {

constexpr const char *kDefaultListenHost = "127.0.0.1";
constexpr std::uint16_t kDefaultListenPort = 8080;
// Shorter than kAdminTimeout's ten seconds: the host is asked before the first check, so one that
// accepts and never answers holds up the whole report for this long.
constexpr std::chrono::seconds kStatusTimeout{5};
// Where the package keeps the system-wide service's access-token password, in systemd's
// credential store (the unit's LoadCredential=).
constexpr const char *kSystemServicePasswordCredential = "/etc/credstore/ovk-access-token-password";

// Only kFail makes Failed() true and so turns the exit status into kExitFailed; a report with
// nothing worse than kWarn still exits with kExitOk.
enum class Verdict { kOk, kWarn, kFail };

// The words go out unchanged as the JSON form's "verdict", so scripts depend on their spelling and
// case. The return after the switch covers a value outside the enumerators, which reads as a
// failure.
const char *VerdictText(Verdict v) {
    switch (v) {
    case Verdict::kOk:
        return "ok";
    case Verdict::kWarn:
        return "warn";
    case Verdict::kFail:
        return "FAIL";
    }
    return "FAIL";
}

// The text report writes finding and action as they stand, so escaping paths and foreign text with
// Shown is the job of the check that builds them.
struct Finding {
    Verdict verdict;
    std::string check;
    std::string finding;
    std::string action; // empty for ok
};

// Filled when the command line is parsed, after AddDoctorCommand has returned. An empty listen or
// plugin means the option was not given, and the checks then look for a value of their own.
struct DoctorOptions {
    std::string listen;
    std::string plugin;
    bool json = false;
};

std::string Quoted(const std::string &text) {
    return "\"" + Shown(text) + "\"";
}

// The user in a sentence ("uid 1234" when the name is unknown); commands take UserName.
std::string UserText(uid_t uid) {
    // getpwuid returns static storage that the next lookup overwrites; the returned std::string is
    // a copy, so several names can go into one sentence.
    if (const passwd *pw = getpwuid(uid))
        return pw->pw_name;
    return "uid " + std::to_string(uid);
}

// HOST:PORT or [v6]:PORT.
bool ParseListen(const std::string &text, std::string &host, std::uint16_t &port) {
    std::string portText;
    // Brackets mark an IPv6 host, whose own colons would hide where the port begins: "[::1]:8080"
    // gives the host "::1" and the port text "8080".
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string::npos)
            return false;
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        // A second colon without brackets is refused: in "::1:8080" nothing tells the port from
        // the rest of the address.
        if (colon == std::string::npos || text.find(':') != colon)
            return false;
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    // At most five characters, all digits, so stoul below can neither throw nor overflow; "65536"
    // gets past this and falls to the range check. By now host is already written while port is
    // not, so after a false return the caller must not rely on host.
    if (host.empty() || portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::stoul(portText);
    if (value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

std::string Authority(const std::string &host, std::uint16_t port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

// The host part of an origin's authority, brackets kept.
std::string OriginHost(const std::string &origin) {
    const auto sep = origin.find("://");
    std::string authority = sep == std::string::npos ? origin : origin.substr(sep + 3);
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket))
        authority.resize(colon);
    return authority;
}

// path with every run of '/' as one: what the loader's "dir//tpx64.dll" names.
std::string OneSlash(std::string path) {
    // The predicate holds for two slashes and nothing else, so "/opt//tpx64.dll" becomes
    // "/opt/tpx64.dll" while doubled letters stay. unique only moves the kept characters forward;
    // the erase drops the leftover tail.
    auto end =
        std::unique(path.begin(), path.end(), [](char a, char b) { return a == '/' && b == '/'; });
    path.erase(end, path.end());
    return path;
}

// Run performs the checks in a fixed order and gathers their findings; Failed and Print only read
// what it left. The checks talk to each other through the members: the host's status and peer, the
// settings and the verdict on them, the address and who holds its port. Moving a call in Run
// therefore changes what later checks know. Most problems end only the check that met them, so one
// run can report several.
class Doctor {
public:
    // Both arguments are kept as references and must outlive the object; the command's callback
    // holds it on its stack for a single run.
    Doctor(const DoctorOptions &options, const CtlContext &context)
        : m_options(options), m_context(context) {}

    // False (with the message written) when the command line cannot be used.
    bool Run() {
        // An explicit address is parsed before anything else, straight into m_host and m_port, so
        // a mistyped one costs no request to the host and prints no partial report. ChooseListen
        // then only has to name its source.
        if (!m_options.listen.empty() && !ParseListen(m_options.listen, m_host, m_port)) {
            std::cerr << "ovkctl: error: --listen needs HOST:PORT (for example 127.0.0.1:8080), "
                         "not '"
                      << Shown(m_options.listen) << "'\n";
            return false;
        }
        // ReadEngineDir and ReadInstallDirSetting are called later without a path, so the settings
        // path is handed over here, ahead of every check.
        UsePluginSettings(m_context.settingsPath);
        AskHost(); // first: as root, the host's user is trusted with its own files
        // Must come before the next two calls: CheckEngine reads m_settings and m_settingsTrusted,
        // and CheckTokenStore reads m_settingsUnusable, all of them set here.
        CheckSettings();
        CheckEngine();
        CheckTokenStore();
        // Settles m_host and m_port for everything that follows, the page-author block included.
        // CheckPort has to come next, since CheckService relies on the m_portHolder and
        // m_portHeldBySystemd it leaves behind.
        ChooseListen();
        CheckPort();
        CheckLoopback();
        CheckService();
        CheckOrigins();
        return true;
    }

    bool Failed() const {
        return std::any_of(m_findings.begin(), m_findings.end(),
                           [](const Finding &f) { return f.verdict == Verdict::kFail; });
    }

    void Print() const {
        if (m_options.json) {
            Json::Value list(Json::arrayValue);
            for (const Finding &f : m_findings) {
                Json::Value item;
                item["check"] = f.check;
                item["verdict"] = VerdictText(f.verdict);
                item["finding"] = f.finding;
                // An empty action becomes JSON null. The member is thus present in each item, and
                // a script can tell that there is nothing to do without comparing texts.
                item["action"] = f.action.empty() ? Json::Value() : Json::Value(f.action);
                list.append(item);
            }
            std::cout << ovk::rules::IndentedJson(list) << '\n';
            // Leaves before the page-author block, so that standard output holds one JSON array
            // and nothing a parser would stumble over.
            return;
        }
        for (const Finding &f : m_findings) {
            std::string verdict = VerdictText(f.verdict);
            // Pads "ok" to the width of the other two words; those have four letters already, so
            // resize cuts nothing off.
            verdict.resize(4, ' ');
            std::cout << verdict << "  " << f.check << ": " << f.finding << '\n';
            if (!f.action.empty())
                std::cout << "      -> " << f.action << '\n';
        }
        PrintPageAuthorBlock();
    }

private:
    // An action passed along with kOk is dropped, so a caller that works out its verdict at run
    // time, as CheckLoopback does, may hand over its action in either case.
    void Add(Verdict verdict, const std::string &check, const std::string &finding,
             const std::string &action = {}) {
        m_findings.push_back({verdict, check, finding, verdict == Verdict::kOk ? "" : action});
    }

    // The file, its permissions, and the types of the members the host and plug-in read.
    void CheckSettings() {
        const std::string &path = m_context.settingsPath;
        const std::string shownPath = Shown(path);
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            // A missing file is no failure here, as the defaults take over. m_settingsUnusable
            // stays false, so CheckTokenStore still examines the store's directory, which it does
            // not do after the failures below.
            if (errno == ENOENT) {
                Add(Verdict::kWarn, "settings file",
                    "no file at " + shownPath +
                        "; the defaults apply: no engine directory (so no engine loads), tokens "
                        "in " +
                        std::string(ovk::platform::kDefaultInstallDir) + ovk::rules::kTokenDirName +
                        ", the log off, the well-known access-token password, only the host's "
                        "own pages allowed",
                    "create " + shownPath +
                        " with at least \"FILELOCALE\", the engine's directory (the package's "
                        "settings example shows every member)");
                return;
            }
            // Saved at once, because the calls that build the message may change errno before
            // strerror and the comparison below read it.
            const int error = errno;
            m_settingsUnusable = true;
            Add(Verdict::kFail, "settings file",
                shownPath + " cannot be examined: " + std::strerror(error),
                error == EACCES
                    ? "make the directories on the way to it searchable by " + UserText(geteuid())
                    : "check the path: each part of it up to the file must be a "
                      "directory, and the file itself must be there");
            return;
        }
        // Tested before the file is opened: opening a FIFO for reading would block until somebody
        // opened it for writing. stat follows links, so a link to a regular file passes.
        if (!S_ISREG(st.st_mode)) {
            m_settingsUnusable = true;
            Add(Verdict::kFail, "settings file", shownPath + " is not a regular file",
                "make " + shownPath +
                    " a file holding one JSON object, such as "
                    "{\"FILELOCALE\": \"/path/\"}");
            return;
        }
        m_settings = ovk::rules::ReadSettingsFile(path);
        // A successful stat shows only that the directories on the way can be searched. The file
        // itself may still refuse to open, and that shows up here.
        if (!m_settings.fileFound) {
            m_settingsUnusable = true;
            // The chown in the advice names the user of the host that answered on the admin
            // socket; when none did, it names the user running this command.
            Add(Verdict::kFail, "settings file",
                shownPath + " cannot be read: " + m_settings.openError,
                "let the user the host runs as read it, and no one else: chown " +
                    UserName(HostProcessUser() ? HostProcessUser()->uid : geteuid()) + " " +
                    shownPath + " && chmod 0600 " + shownPath);
            return;
        }
        if (!m_settings.root) {
            m_settingsUnusable = true;
            Add(Verdict::kFail, "settings file", Shown(m_settings.error),
                "correct " + shownPath +
                    ": it must hold one JSON object, such as {\"FILELOCALE\": \"/path/\"}");
            return;
        }
        // It names the engine the plug-in loads: anyone who can change it, or the
        // directories on the way to it, chooses the code that runs.
        if (auto problem = UntrustedPath(path, TrustedUser())) {
            // m_settingsTrusted stays false on this branch, which later makes CheckEngine stop
            // short of running any engine code. The members are still checked, since wrong types
            // are worth knowing whoever can change the file.
            Add(Verdict::kFail, "settings file",
                Shown(problem->finding) +
                    ", and it names the engine that loads and the sites that may use it; no "
                    "engine is loaded from it",
                Shown(problem->action));
        } else if (m_settings.root->isMember(ovk::rules::kAccessTokenPasswordSetting) &&
                   (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
            // Being readable by others gives away the password but does not let them choose the
            // engine, so the library may still be probed. With a password in the file, mode 0640
            // ends up here and 0600 does not.
            m_settingsTrusted = true;
            Add(Verdict::kWarn, "settings file",
                shownPath + " has mode " + ModeText(st.st_mode) +
                    ": others than its owner can read the access-token password it holds",
                "chmod 0600 " + shownPath);
        } else {
            m_settingsTrusted = true;
            Add(Verdict::kOk, "settings file",
                shownPath + ": readable, valid JSON, mode " + ModeText(st.st_mode) + ", owner " +
                    UserText(st.st_uid));
        }
        // Every path without a parsed root has returned by now; CheckMembers dereferences the root
        // without testing it.
        CheckMembers();
    }

    // The system-wide file names no password on purpose: every user may read it. The
    // per-user service's first start writes a random one into the user's own copy, and the
    // system-wide service takes the credential the package drew at install. Whether that
    // credential is there only root can see.
    bool PasswordComesFromElsewhere() const {
        // Any other settings file has to hold the password itself. The paths are compared as text,
        // so the system-wide file reached by another spelling counts as another file.
        if (m_context.settingsPath != ovk::platform::kSystemSettingsPath)
            return false;
        // Without root the credential cannot be looked for; answering true keeps CheckMembers from
        // warning about something this user has no means to confirm.
        if (geteuid() != 0)
            return true;
        struct stat st {};
        return ::stat(kSystemServicePasswordCredential, &st) == 0 && S_ISREG(st.st_mode);
    }

    void CheckMembers() {
        const Json::Value &root = *m_settings.root;
        const std::string shownPath = Shown(m_context.settingsPath);
        // Compared with the count at the end: the ok line is added only when no member raised a
        // finding, whichever way it was added.
        const std::size_t before = m_findings.size();
        auto wrong = [&](Verdict verdict, const std::string &finding, const std::string &action) {
            Add(verdict, "settings members", shownPath + ": " + finding, action);
        };
        if (root.isMember(ovk::rules::kFileLocaleSetting)) {
            const Json::Value &v = root[ovk::rules::kFileLocaleSetting];
            // The limit counts UTF-16 units, not the bytes of the UTF-8 text: an "é" is two bytes
            // but one unit, a character beyond the basic plane four bytes and two units. A missing
            // member raises nothing here, as CheckEngine reports it.
            if (!v.isString())
                wrong(Verdict::kFail, "\"FILELOCALE\" is not a string: no engine loads",
                      "make it the engine's directory as a string, ending with '/'");
            else if (ovk::platform::Utf8ToUtf16(v.asString()).size() >
                     ovk::platform::kMaxFileLocaleChars)
                wrong(Verdict::kFail,
                      "\"FILELOCALE\" is longer than " +
                          std::to_string(ovk::platform::kMaxFileLocaleChars) +
                          " characters: no engine loads",
                      "install the engine in a directory with a shorter path");
        }
        // jsoncpp's isInt accepts 1 and also 1.0, but not true or "1", so a quoted number gets
        // this warning as well.
        if (root.isMember(ovk::rules::kLogLevelSetting) &&
            !root[ovk::rules::kLogLevelSetting].isInt())
            wrong(Verdict::kWarn, "\"OvkPluginLogLevel\" is not a whole number: the log stays off",
                  "make it 0 (off) or 1 (on)");
        // Missing and mistyped weigh differently: without the member, requests still pass with the
        // default password, while a value of the wrong type shuts all of them out. Hence a warning
        // for the one and a failure for the other.
        if (!root.isMember(ovk::rules::kAccessTokenPasswordSetting)) {
            if (!PasswordComesFromElsewhere())
                wrong(Verdict::kWarn,
                      "\"AccessTokenPassword\" is not set: the well-known default password is "
                      "accepted",
                      "set \"AccessTokenPassword\" to a password of your own");
        } else if (!root[ovk::rules::kAccessTokenPasswordSetting].isString())
            wrong(Verdict::kFail,
                  "\"AccessTokenPassword\" is not a string: every access-token request is refused",
                  "make it a string");
        // A missing member is fine and passes silently. The type is tested before asString because
        // jsoncpp throws when asked for an array or object as a string.
        if (root.isMember(ovk::rules::kInstallDirSetting) &&
            (!root[ovk::rules::kInstallDirSetting].isString() ||
             root[ovk::rules::kInstallDirSetting].asString().empty()))
            wrong(Verdict::kWarn,
                  "\"InstallDir\" is not a non-empty string: the tokens go to the default, " +
                      std::string(ovk::platform::kDefaultInstallDir),
                  "make it the directory the token store belongs in, as a string");
        // What differs between the two lists, so that one loop can check both: the member's name,
        // the word for its entries, and a sample value for the advice.
        struct HostList {
            const char *member;
            const char *items;
            const char *example;
        };
        for (const HostList &list :
             {HostList{ovk::rules::kAllowedOriginsSetting, "origins", "[\"https://bank.example\"]"},
              HostList{ovk::rules::kAllowedUsersSetting, "users", "[\"alice\", \"1001\"]"}}) {
            ovk::rules::SettingsStrings strings =
                ovk::rules::MemberStrings(m_settings, list.member, list.items);
            if (!strings.error.empty())
                Add(Verdict::kFail, "settings members",
                    Shown(strings.error) + ": the host does not start with it",
                    std::string("make it an array of strings, such as ") + list.example);
        }
        if (m_findings.size() == before)
            Add(Verdict::kOk, "settings members",
                "the members the host and the plug-in read have the right types");
    }

    // The directory the plug-in loads the engine from, and the library, loaded by the
    // plug-in's loader in a process of its own.
    void CheckEngine() {
        // Works from the outside in and stops at the first fault that rules out loading: the
        // setting, the directory, the library files, the settings file's ownership, then the
        // plug-in. ProbeEngine runs foreign code, so it stands last and is reached only when each
        // step before it has passed.
        const std::string shownPath = Shown(m_context.settingsPath);
        const std::optional<std::string> raw = ovk::rules::ReadEngineDir();
        if (!m_settings.root) {
            Add(Verdict::kFail, "engine directory",
                "without a usable settings file the plug-in has no directory to load the "
                "engine from",
                "mend the settings file (above), with \"FILELOCALE\" naming the engine's "
                "directory");
            return;
        }
        // No value means the member is missing or unusable, an empty one that it is there but
        // blank; the finding tells them apart. This return also guarantees that raw->back()
        // further down has a character to read.
        if (!raw || raw->empty()) {
            Add(Verdict::kFail, "engine directory",
                "\"FILELOCALE\" in " + shownPath + (raw ? " is empty" : " is missing or unusable") +
                    ": the plug-in has no directory to load the engine from",
                "set \"FILELOCALE\" to the engine's directory, ending with '/'");
            return;
        }
        const std::string dir = ovk::rules::FixInstallPath(*raw, ovk::rules::kEnginePathChars);
        struct stat st;
        std::string fault;
        // Each fault is worded as the end of a sentence that starts with the directory; an empty
        // text means that none was found.
        if (stat(dir.c_str(), &st) != 0)
            fault = errno == ENOENT ? " does not exist"
                                    : std::string(" cannot be examined: ") + std::strerror(errno);
        else if (!S_ISDIR(st.st_mode))
            fault = " is not a directory";
        if (!fault.empty()) {
            Add(Verdict::kFail, "engine directory", Shown(dir) + fault,
                "install the engine there, or set \"FILELOCALE\" in " + shownPath +
                    " to the directory it is in");
            return;
        }
        // The directory matters even when the library file is closed to others: whoever may write
        // in a directory can replace the files in it.
        if (auto problem = UntrustedPath(dir, TrustedUser())) {
            Add(Verdict::kFail, "engine directory",
                Shown(problem->finding) +
                    ": others could put their code in the engine's place; it is not loaded",
                Shown(problem->action));
            return;
        }
        // Judged on the text as written, since that is what file names are appended to:
        // "/opt/engine" and "a.cap" would give "/opt/enginea.cap". Only applet packages suffer
        // from it, so the check warns and goes on to the library.
        if (raw->back() != '/')
            Add(Verdict::kWarn, "engine directory",
                Shown(dir) + " exists, but \"FILELOCALE\" does not end with '/': applet packages "
                             "are looked up as its text followed directly by their file name",
                "end \"FILELOCALE\" with '/'");
        else
            Add(Verdict::kOk, "engine directory", Shown(dir));

        // The loader joins with '/' even after the directory's own: the same files, shown
        // and examined as one path each.
        std::vector<std::string> paths = ovk::rules::EngineLibraryPaths(*raw);
        for (std::string &path : paths)
            path = OneSlash(path);
        // One existing candidate is enough to go on. stat follows links, so a link that leads
        // nowhere counts as absent.
        const bool anyThere = std::any_of(paths.begin(), paths.end(), [](const std::string &p) {
            struct stat file;
            return stat(p.c_str(), &file) == 0;
        });
        if (!anyThere) {
            Add(Verdict::kFail, "engine library",
                std::string("neither ") + ovk::rules::kEngineFileName + " nor " +
                    ovk::rules::kEngineFallbackFileName + " is in " + Shown(dir),
                "install the engine library there");
            return;
        }
        // Each candidate that is there is examined, not just the first, so the verdict does not
        // depend on which one gets loaded. lstat sees a link itself, so even one that leads
        // nowhere has its path examined.
        for (const std::string &path : paths) {
            struct stat file;
            if (lstat(path.c_str(), &file) != 0)
                continue;
            if (auto problem = UntrustedPath(path, TrustedUser())) {
                Add(Verdict::kFail, "engine library",
                    Shown(problem->finding) + ": others could change the code loaded from " +
                        Shown(path) + "; it is not loaded",
                    Shown(problem->action));
                return;
            }
        }
        // Placed after the directory and library checks so that their findings are still given;
        // what remains from here on only leads up to running the code.
        if (!m_settingsTrusted) {
            Add(Verdict::kFail, "engine library",
                "not loaded: the settings file naming it is not safe (above)",
                "mend the settings file's owner and mode (above), then run ovkctl doctor again");
            return;
        }
        std::string plugin = PluginPath();
        if (plugin.front() != '/') {
            // The host's status gives the path as the host was told it, relative to the
            // host's own directory: read from here it could name another file.
            if (m_options.plugin.empty()) {
                Add(Verdict::kFail, "engine library",
                    "not examined: the running host names its plug-in by a relative path (" +
                        Shown(plugin) + "), which does not tell which file it loaded",
                    "name it: ovkctl doctor --plugin PATH");
                return;
            }
            // What was checked is what is loaded: dlopen would search the library path
            // for a name without a slash.
            std::error_code ec;
            // dlopen takes a name with a slash as a path, so "plugin.so" given in /home/u becomes
            // "/home/u/plugin.so", the same file the checks below look at.
            plugin = (std::filesystem::current_path(ec) / plugin).string();
        }
        struct stat pluginFile;
        if (stat(plugin.c_str(), &pluginFile) != 0) {
            Add(Verdict::kFail, "engine library",
                "not examined: no plug-in at " + Shown(plugin) + " to load it with (" +
                    std::strerror(errno) + ")",
                "install the plug-in there, or name it: ovkctl doctor --plugin PATH");
            return;
        }
        // The plug-in is code as well and runs in the probe before the engine does, so it has to
        // meet the same condition as the engine's files.
        if (auto problem = UntrustedPath(plugin, TrustedUser())) {
            Add(Verdict::kFail, "engine library",
                Shown(problem->finding) +
                    ": others could put their code in the plug-in's place; nothing is loaded",
                Shown(problem->action));
            return;
        }
        // Loading happens in another process under a time limit, so an engine that crashes or
        // hangs becomes an outcome to report, and the remaining checks still run.
        CheckLibrary(ProbeEngine(plugin, kEngineProbeTimeout, ProbeUser()));
    }

    // The plug-in that loads the engine: --plugin, else the running host's, else the
    // installed one.
    std::string PluginPath() const {
        // Wins even over a running host's answer; this is the way out when that host names its
        // plug-in by a relative path.
        if (!m_options.plugin.empty())
            return m_options.plugin;
        // The isObject test comes first because jsoncpp throws when a string or an array is
        // indexed by name. On a constant value, a missing "path" yields a shared null value, so
        // the pointer is good and the isString test below rejects it.
        const Json::Value *path =
            m_status && (*m_status)["plugin"].isObject() ? &(*m_status)["plugin"]["path"] : nullptr;
        if (path && path->isString() && !path->asString().empty())
            return path->asString();
        return ovk::rules::InstalledPluginPath();
    }

    // As root, the probe runs as the running host's user, who loads the engine for real;
    // nothing more is given to the engine's code than that user has.
    std::optional<HostUser> ProbeUser() const {
        // Only root can take on another user's identity. No answering host, or one that itself
        // runs as root, likewise leaves no other user to switch to.
        if (geteuid() != 0)
            return std::nullopt;
        auto host = HostProcessUser();
        if (!host || host->uid == 0)
            return std::nullopt;
        return host;
    }

    // Whose files, besides root's, may lead to the engine: this user's, and as root the
    // running host's user's, whose rights the probe takes.
    uid_t TrustedUser() const {
        // Relies on AskHost having run. For root with a host running as uid 990, files owned by
        // 990 are accepted beside root's own; with no host answering the result is 0, and only
        // root's are.
        if (geteuid() != 0)
            return geteuid();
        auto host = HostProcessUser();
        return host ? host->uid : 0;
    }

    // Who answered on the admin socket, by the kernel's account of the connection: the
    // answer's "pid" is only what the peer says of itself.
    std::optional<HostUser> HostProcessUser() const {
        // Both are required: the peer is recorded before the body is parsed, so credentials can be
        // present although the answer was no JSON object, and such a peer is not taken for the
        // host.
        if (!m_status || !m_hostPeer)
            return std::nullopt;
        return HostUser{m_hostPeer->pid, m_hostPeer->uid, m_hostPeer->gid};
    }

    // Turns one probe into exactly one finding. The outcomes without a loaded library come first;
    // a loaded one is then measured against the shortfalls from worst to mildest, and the first
    // that applies is reported: no entry points, no generation, TPX3_ names missing from a
    // generation-3 engine, other names missing.
    void CheckLibrary(const EngineProbe &probe) {
        const std::string reinstall = "reinstall the engine, or point \"FILELOCALE\" at a "
                                      "working one";
        switch (probe.outcome) {
        case EngineProbe::Outcome::kCrashed:
            Add(Verdict::kFail, "engine library",
                "loading it ended the loading process (" + probe.detail +
                    "): the host would die the same way at the first health request",
                reinstall);
            return;
        case EngineProbe::Outcome::kTimedOut:
            Add(Verdict::kFail, "engine library",
                probe.detail + ": the host would hang the same way", reinstall);
            return;
        // Here the examination itself went wrong, which says nothing about the library, so the
        // advice is to try again and not to reinstall.
        case EngineProbe::Outcome::kFailed:
            Add(Verdict::kFail, "engine library", "it could not be examined: " + probe.detail,
                "run ovkctl doctor again; if it persists, load it by hand with a health request");
            return;
        case EngineProbe::Outcome::kNotLoaded: {
            // Several errors are joined as "a; b". With none given the text stays empty, and the
            // finding ends at "it does not load" without a dangling colon.
            std::string why;
            for (const std::string &e : probe.loadErrors)
                why += (why.empty() ? "" : "; ") + Shown(e);
            Add(Verdict::kFail, "engine library",
                "it does not load" + (why.empty() ? std::string() : ": " + why),
                "check that it is an x86-64 engine library and that what it needs is "
                "installed (ldd shows what is missing); else " +
                    reinstall);
            return;
        }
        case EngineProbe::Outcome::kLoaded:
            break;
        }
        const std::string library = Shown(OneSlash(probe.library));
        const unsigned total = EntryPointCount();
        // Almost any shared library can be loaded; having at least one of the expected entry
        // points is what makes it count as an engine here.
        if (probe.entryPoints == 0) {
            Add(Verdict::kFail, "engine library",
                library + " loads but has none of the engine's entry points: it is no engine",
                reinstall);
            return;
        }
        std::string generation = probe.generation
                                     ? "generation " + std::to_string(*probe.generation)
                                     : std::string("generation unknown");
        std::string found = generation + ", " + std::to_string(probe.entryPoints) + " of " +
                            std::to_string(total) + " entry points";
        // Has to return before the comparison below, which dereferences the generation. Missing
        // entry points show only as a count in this case, not by name.
        if (!probe.generation) {
            Add(Verdict::kWarn, "engine library",
                library + " loads (" + found +
                    "): it does not report its generation, so the name-based entry points are "
                    "used",
                "use an engine that has TPX_GetVersion if applet instances are needed");
            return;
        }
        std::vector<std::string> missingTpx3;
        // Searching backwards from position 0 can match only at the start of the name: "TPX3_A" is
        // collected, "X_TPX3_A" is not.
        for (const std::string &name : probe.missing)
            if (name.rfind("TPX3_", 0) == 0)
                missingTpx3.push_back(name);
        auto join = [](const std::vector<std::string> &names) {
            std::string text;
            for (const std::string &n : names)
                text += (text.empty() ? "" : ", ") + n;
            return text;
        };
        // For a generation-3 engine lacking TPX3_A and B, the finding names only TPX3_A, as the
        // more serious gap. A generation-2 engine lacking the same two passes on to the milder
        // warning below, which names both.
        if (*probe.generation >= 3 && !missingTpx3.empty()) {
            Add(Verdict::kWarn, "engine library",
                library + " loads (" + found + "), but lacks " + join(missingTpx3) +
                    ", which a generation-3 engine is called through: those operations fail",
                reinstall);
            return;
        }
        if (!probe.missing.empty()) {
            Add(Verdict::kWarn, "engine library",
                library + " loads (" + found + "); missing: " + join(probe.missing) +
                    " (the operations that use them answer that the entry point is missing)",
                "if a page needs them, install an engine that has them");
            return;
        }
        Add(Verdict::kOk, "engine library", library + " loads: " + found);
    }

    void CheckTokenStore() {
        if (m_settingsUnusable) {
            // Whatever the default directory looks like, it is not what to mend first.
            Add(Verdict::kWarn, "token store",
                "not checked: \"InstallDir\" of the settings file says where the tokens go, "
                "and the file cannot be used (above)",
                "mend the settings file (above), then run ovkctl doctor again");
            return;
        }
        const std::string installDir = ovk::platform::ReadInstallDirSetting();
        std::optional<uid_t> hostUser;
        if (auto host = HostProcessUser())
            hostUser = host->uid;
        // Everything below is measured against this user, who need not be the one running the
        // command: root may be examining a store that belongs to the host's user.
        const uid_t owner = ExpectedStoreOwner(installDir, hostUser);
        StoreListing listing = ListTokens(installDir, owner);
        const std::string dir = Shown(listing.tokenDirectory);
        if (!listing.readError.empty()) {
            Add(Verdict::kFail, "token store", Shown(listing.readError),
                "make it a directory " + UserText(owner) +
                    " may use, or change "
                    "\"InstallDir\"");
            return;
        }
        // All problems are listed, not just the first. Even a mere warning keeps out the ok line
        // at the end, since that line states that the store is closed to others and holds no
        // links.
        for (const StoreProblem &problem : listing.problems)
            Add(problem.fatal ? Verdict::kFail : Verdict::kWarn, "token store",
                Shown(problem.finding), Shown(problem.action));
        if (!listing.problems.empty())
            return;
        if (!listing.exists) {
            CheckStoreCanBeCreated(listing.tokenDirectory, owner);
            return;
        }
        Add(Verdict::kOk, "token store",
            dir + ": " + std::to_string(listing.tokens.size()) + " token" +
                (listing.tokens.size() == 1 ? "" : "s") + ", owner " + UserText(owner) +
                ", closed to others, no links");
    }

    // The store creates its directory, and the missing ones above it, at the first token:
    // the nearest that exists must be a directory this user may write in.
    void CheckStoreCanBeCreated(const std::string &tokenDirectory, uid_t owner) {
        const std::string dir = Shown(tokenDirectory);
        std::string at = tokenDirectory;
        struct stat st;
        // Climbs one name at a time until something exists: for "/a/b/c/tokens/" with only "/a"
        // present it tries "/a/b/c", "/a/b" and "/a". Trailing slashes go first, or a step would
        // remove just the slash and not a name; a lone "/" is kept.
        while (true) {
            while (at.size() > 1 && at.back() == '/')
                at.pop_back();
            const auto slash = at.rfind('/');
            // A relative name without a slash falls back to ".", and one whose only slash is the
            // leading one to "/". The climb ends at either, so the loop finishes even when they
            // cannot be examined.
            at = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
            // Errors other than ENOENT stop the climb as well: going on past a directory that may
            // not be searched would hide the very one that blocks the way.
            if (stat(at.c_str(), &st) == 0 || errno != ENOENT || at == "/" || at == ".")
                break;
        }
        const std::string shown = Shown(at);
        // For this process's own user the kernel decides, by the effective ids because of
        // AT_EACCESS; for another user MayWriteIn judges from the mode bits. Creating an entry
        // takes both write and search permission on the directory, hence the two flags together.
        std::string fault;
        // Examined again so that st and errno describe this path now; the call to Shown since the
        // loop may have changed errno.
        if (stat(at.c_str(), &st) != 0)
            fault = shown + " cannot be examined: " + std::strerror(errno);
        else if (!S_ISDIR(st.st_mode))
            fault = shown + " is not a directory";
        else if (owner == geteuid() ? faccessat(AT_FDCWD, at.c_str(), W_OK | X_OK, AT_EACCESS) != 0
                                    : !MayWriteIn(st, owner))
            fault = shown + " is not writable by " + UserText(owner) +
                    (owner == geteuid() ? " (" + std::string(std::strerror(errno)) + ")" : "");
        if (!fault.empty()) {
            // Made by root, the directory would be root's: the store's user must own it.
            const std::string give =
                owner != geteuid() ? " && chown " + UserName(owner) + " " + dir : "";
            Add(Verdict::kFail, "token store",
                dir + " does not exist and cannot be created: " + fault +
                    ", so no token can be filed",
                "create " + dir + " for the user the host runs as (mkdir -p -m 0700 " + dir + give +
                    "), or point \"InstallDir\" at a directory that user may write in");
            return;
        }
        // Before the first token is filed a missing directory is the normal state, so this is ok
        // and not a warning.
        Add(Verdict::kOk, "token store",
            dir + " does not exist yet; the first token filed creates it, for " + UserText(owner) +
                " alone");
    }

    // Whether user (not this process) may create entries in the directory st describes, by
    // its mode bits against that user's groups; access control lists are not read.
    static bool MayWriteIn(const struct stat &st, uid_t user) {
        // Write and search must both be granted in the same class: mode 0720 lets the group write
        // but not search, so the comparison with kGroup fails.
        constexpr mode_t kOwner = S_IWUSR | S_IXUSR, kGroup = S_IWGRP | S_IXGRP,
                         kOther = S_IWOTH | S_IXOTH;
        if (user == 0)
            return true;
        // The first class that matches decides alone, as in the kernel's own check: the owner of a
        // directory with mode 0577 is refused although group and others may write there.
        if (st.st_uid == user)
            return (st.st_mode & kOwner) == kOwner;
        std::vector<gid_t> groups;
        passwd entry{};
        passwd *found = nullptr;
        // getpwuid_r places the strings of entry in this buffer, so it must live until
        // getgrouplist has read pw_name. For an unknown user, or an entry too large for it, groups
        // stays empty and the bits for others decide.
        std::vector<char> buffer(16384);
        if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
            int count = 64;
            groups.resize(static_cast<std::size_t>(count));
            // When the array is too small, getgrouplist returns -1 and puts the needed size in
            // count: a user in 100 groups fails with 64 places and succeeds on the second call
            // with 100. A second failure counts as no groups at all.
            if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
                groups.resize(static_cast<std::size_t>(count));
                if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0)
                    count = 0;
            }
            // Cuts the array to the groups actually found. The unused places hold zeros, which
            // would otherwise pass for membership in group 0.
            groups.resize(static_cast<std::size_t>(count));
        }
        if (std::find(groups.begin(), groups.end(), st.st_gid) != groups.end())
            return (st.st_mode & kGroup) == kGroup;
        return (st.st_mode & kOther) == kOther;
    }

    // GET /status of the running host, when one answers.
    void AskHost() {
        // Failing here adds no finding. The reason is kept in m_statusError for CheckService, and
        // the checks in between do without a status.
        AdminError error;
        auto answer =
            AdminRequest(m_context.adminSocket, "GET", "/status", "", error, kStatusTimeout);
        if (!answer) {
            m_statusError = error.message;
            return;
        }
        if (answer->status != 200) {
            m_statusError = "the host answered GET /status with " + std::to_string(answer->status);
            return;
        }
        m_hostPeer = answer->peer;
        std::string errors;
        m_status = ovk::rules::ParseJsonObject(answer->body, &errors);
        if (!m_status)
            m_statusError = "the host's status is not JSON: " + errors;
    }

    // Points into m_status, which does not change after AskHost, so the result stays good for the
    // rest of the run. A member that is there but holds JSON null is returned too, so callers have
    // to test the type as well as the pointer.
    const Json::Value *Status(const char *section, const char *member) const {
        if (!m_status || !(*m_status)[section].isObject() || !(*m_status)[section].isMember(member))
            return nullptr;
        return &(*m_status)[section][member];
    }

    // What the service manager says of the units, asked once and only when needed.
    const ServiceUnits &Units() {
        // The first answer is kept, so ChooseListen and CheckStoppedService reason about the same
        // state of the units; the reference returned points into m_units.
        if (!m_units)
            m_units = AskServiceUnits(geteuid() != 0);
        return *m_units;
    }

    // The address the host has, or would have: --listen, else the running host's, else
    // what its socket unit listens on (or its service's --listen), else the default.
    void ChooseListen() {
        // Run has already parsed this address into m_host and m_port; only the name of its source
        // is left to record.
        if (!m_options.listen.empty()) {
            m_listenSource = "--listen";
            return;
        }
        const Json::Value *listen = Status("host", "listen");
        // A status whose "listen" is missing, not a string or not of the HOST:PORT shape does not
        // end the search; the units are asked next.
        if (listen && listen->isString() && ParseListen(listen->asString(), m_host, m_port)) {
            m_listenSource = "the running host";
            return;
        }
        const ServiceUnits &units = Units();
        const std::vector<std::string> &streams = units.socket.streams;
        // The IPv4 loopback first: it is what pages are told to use.
        auto stream = std::find_if(streams.begin(), streams.end(), [](const std::string &s) {
            return s.rfind("127.0.0.1:", 0) == 0;
        });
        // With no IPv4 loopback entry the first stream serves, for example "[::1]:8080". One that
        // is a socket path has no port, fails ParseListen, and leaves the service unit as the next
        // source.
        if (stream == streams.end() && !streams.empty())
            stream = streams.begin();
        if (units.socket.loaded && stream != streams.end() &&
            ParseListen(*stream, m_host, m_port)) {
            m_listenSource = "ovkhost.socket";
            return;
        }
        if (units.service.loaded && units.service.execListen &&
            ParseListen(*units.service.execListen, m_host, m_port)) {
            m_listenSource = "ovkhost.service";
            return;
        }
        // Both are set again although they began with these values: a failed ParseListen above may
        // have left a different host in m_host.
        m_host = kDefaultListenHost;
        m_port = kDefaultListenPort;
        m_listenSource = "the default";
    }

    // Gives one finding, by who holds the port, in order of preference: ovkhost, systemd, another
    // program, a holder this user cannot see. What it learns stays in m_portHolder or
    // m_portHeldBySystemd, by which CheckService tells a silent host from an idle one.
    void CheckPort() {
        const std::string &source = m_listenSource;
        const std::string address = Authority(m_host, m_port);
        std::vector<PortListener> listeners = ListenersOn(m_host, m_port);
        if (listeners.empty()) {
            Add(Verdict::kOk, "port",
                address + " (" + source + ") is free: ovkhost can listen there");
            return;
        }
        const Json::Value *pidValue = Status("host", "pid");
        // Zero stands for no known pid, because no host answered or the member is not a whole
        // number; the comparison with the holder's pid is then skipped.
        const long statusPid = pidValue && pidValue->isIntegral() ? pidValue->asInt64() : 0;
        std::vector<PortHolder> others;
        // Looks through all holders for an ovkhost before judging the others, since several
        // processes can share one listening socket. After socket activation systemd and ovkhost
        // both hold it, and ovkhost has to win whichever is listed first.
        for (const PortListener &listener : listeners) {
            for (const PortHolder &holder : listener.holders) {
                if (holder.program == "ovkhost") {
                    m_portHolder = holder.pid;
                    if (statusPid != 0 && statusPid != holder.pid) {
                        Add(Verdict::kWarn, "port",
                            address + " is held by another ovkhost (pid " +
                                std::to_string(holder.pid) +
                                ") than the one on the admin socket (pid " +
                                std::to_string(statusPid) + ")",
                            "stop one of them; pages reach pid " + std::to_string(holder.pid));
                        return;
                    }
                    Add(Verdict::kOk, "port",
                        address + " is held by ovkhost (pid " + std::to_string(holder.pid) + ")");
                    return;
                }
                others.push_back(holder);
            }
        }
        // Reached only when no ovkhost is among the holders. systemd is looked for in the whole
        // list before the first of the others is blamed.
        for (const PortHolder &holder : others) {
            if (holder.program == "systemd") {
                m_portHeldBySystemd = true;
                Add(Verdict::kOk, "port",
                    address + " is held by systemd (pid " + std::to_string(holder.pid) +
                        "): socket activation, which starts ovkhost at the first connection");
                return;
            }
        }
        // The drop-in for the unit this user's host runs under: the per-user socket, or for
        // root the system service, which listens itself.
        const std::string remedy =
            "stop that program, or run ovkhost on another port: --listen 127.0.0.1:PORT " +
            std::string(geteuid() != 0
                            ? "(for ovkhost.socket a drop-in, systemctl --user edit "
                              "ovkhost.socket, with ListenStream= and then "
                              "ListenStream=127.0.0.1:PORT)"
                            : "(for ovkhost.service a drop-in, systemctl edit ovkhost.service, "
                              "with ExecStart= and then its ExecStart= line with --listen "
                              "127.0.0.1:PORT)");
        if (!others.empty()) {
            const PortHolder &holder = others.front();
            Add(Verdict::kFail, "port",
                address + " is held by another program, " + Shown(holder.program) + " (pid " +
                    std::to_string(holder.pid) + "), so ovkhost cannot listen there",
                remedy);
            return;
        }
        // The port is taken but no process could be named. Only the owner of the socket is known,
        // so the finding names a user, and the advice starts with a command run as root that can
        // show the program.
        Add(Verdict::kFail, "port",
            address + " is held by a program of " + UserText(listeners.front().uid) +
                " that this user cannot see, so ovkhost cannot listen there",
            "find it with: sudo ss -ltnp 'sport = :" + std::to_string(m_port) + "'; then " +
                remedy);
    }

    // The twin of a loopback address: held by the host, not by another user's program.
    void CheckLoopback() {
        // With no host answering, an ordinary user is assumed to be the one who would run it. Root
        // makes no such guess, and hostUser stays empty.
        std::optional<uid_t> hostUser;
        if (auto host = HostProcessUser())
            hostUser = host->uid;
        else if (geteuid() != 0)
            hostUser = geteuid();
        for (const LoopbackFinding &f : CheckLoopbackPair(m_host, m_port, m_status, hostUser)) {
            // Translates the loopback check's own verdict type into this one; whatever is neither
            // fail nor warn there becomes ok.
            const Verdict verdict = f.verdict == LoopbackFinding::Verdict::kFail   ? Verdict::kFail
                                    : f.verdict == LoopbackFinding::Verdict::kWarn ? Verdict::kWarn
                                                                                   : Verdict::kOk;
            Add(verdict, "loopback addresses", f.finding, f.action);
        }
    }

    void CheckService() {
        if (!m_status) {
            // An ovkhost on the port is running even though the admin socket gave no usable
            // status, so it must not be reported as stopped; the advice is to name the right admin
            // socket.
            if (m_portHolder != 0) {
                Add(Verdict::kWarn, "service",
                    "ovkhost (pid " + std::to_string(m_portHolder) +
                        ") holds the port but does not answer on its admin socket: " +
                        Shown(m_statusError),
                    "give ovkctl that host's admin socket with --admin-socket PATH");
                return;
            }
            CheckStoppedService();
            return;
        }
        // Turns any member into text: a string as it is, other types by their JSON form, so a pid
        // of 1200 reads "1200". Missing and null members give an empty text, which leaves a gap in
        // the sentence but does not stop the report.
        auto text = [this](const char *section, const char *member) -> std::string {
            const Json::Value *v = Status(section, member);
            if (!v || v->isNull())
                return "";
            // toStyledString ends with a line feed, which must go before escaping.
            std::string raw = v->isString() ? v->asString() : v->toStyledString();
            while (!raw.empty() && (raw.back() == '\n' || raw.back() == ' '))
                raw.pop_back();
            return Shown(raw);
        };
        auto trim = [](std::string s) {
            while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
                s.pop_back();
            return s;
        };
        const Json::Value *activated = Status("host", "socketActivated");
        std::string finding =
            "ovkhost " + trim(text("host", "version")) + " running (pid " +
            trim(text("host", "pid")) + ", up " + trim(text("host", "uptimeSeconds")) +
            " s), listening on " + trim(text("host", "listen")) + ", " +
            (activated && activated->asBool() ? "socket-activated" : "not socket-activated");
        // An engine not loaded yet belongs in the ok line: it is a state of a running host, and
        // CheckEngine judges the library itself. The generation is added only for a loaded engine
        // that reports one.
        const Json::Value *loaded = Status("engine", "loaded");
        if (loaded && loaded->isBool()) {
            finding += loaded->asBool() ? "; engine loaded" : "; engine not loaded yet";
            std::string generation = trim(text("engine", "generation"));
            if (loaded->asBool() && !generation.empty())
                finding += " (generation " + generation + ")";
        }
        Add(Verdict::kOk, "service", finding);
    }

    // No host answers: an idle one behind its listening socket, a unit that is stopped or
    // failed, or none at all; each with what starts it.
    void CheckStoppedService() {
        const std::string address = Authority(m_host, m_port);
        const ServiceUnits &units = Units();
        const std::string systemctl = SystemctlCommand(units.userManager);
        const std::string journalctl = units.userManager ? "journalctl --user" : "journalctl";
        const UnitState &socket = units.socket;
        const UnitState &service = units.service;
        // Either sign is enough: systemd seen on the port, or the socket unit reported active.
        // When the port itself gave it away, or the unit lists no streams, the finding names the
        // address that was checked.
        if (m_portHeldBySystemd || (socket.loaded && socket.activeState == "active")) {
            std::string streams;
            for (const std::string &stream : socket.streams)
                streams += (streams.empty() ? "" : ", ") + Shown(stream);
            Add(Verdict::kOk, "service",
                "idle: ovkhost.socket listens on " +
                    (m_portHeldBySystemd || streams.empty() ? address : streams) +
                    " and starts ovkhost at the first connection (the host stops when no "
                    "connection came for a while; ovkctl status answers once it runs)");
            return;
        }
        // The socket unit is judged before the service: when it is loaded, it is what brings the
        // host up, so a service at rest behind it is not reported on its own.
        if (socket.loaded) {
            // The advice runs reset-failed before start because that also clears systemd's count
            // of recent starts, which could otherwise make it refuse a new one. An inactive unit
            // needs no such step, only enabling.
            if (socket.activeState == "failed")
                Add(Verdict::kFail, "service",
                    "ovkhost.socket failed, so nothing listens on " + address + " (" + journalctl +
                        " -u ovkhost.socket says why: often the port was "
                        "taken)",
                    "mend what the log names, then " + systemctl +
                        " reset-failed ovkhost.socket ovkhost.service && " + systemctl +
                        " start ovkhost.socket");
            else
                Add(Verdict::kWarn, "service",
                    "not running: ovkhost.socket is " + Shown(socket.activeState) +
                        ", so nothing listens on " + address,
                    systemctl + " enable --now ovkhost.socket (it starts ovkhost at the first "
                                "connection)");
            return;
        }
        // Without a loaded socket unit the service has to listen by itself, so the advice enables
        // the service directly, and the reason the admin socket gave is shown beside its state.
        if (service.loaded) {
            if (service.activeState == "failed")
                Add(Verdict::kFail, "service",
                    "ovkhost.service failed (" + journalctl + " -u ovkhost says why)",
                    "mend what the log names, then " + systemctl +
                        " reset-failed ovkhost.service && " + systemctl + " start ovkhost.service");
            else
                Add(Verdict::kWarn, "service",
                    "not running: ovkhost.service is " + Shown(service.activeState) + " (" +
                        Shown(m_statusError) + ")",
                    systemctl + " enable --now ovkhost.service");
            return;
        }
        // No unit to start it with (or no manager to ask): by hand.
        Add(Verdict::kWarn, "service", "not running: " + Shown(m_statusError),
            "start it: ovkhost --listen " + address +
                (units.error.empty()
                     ? ""
                     : ", or with the package's units: " + SystemctlCommand(units.userManager) +
                           " enable --now " +
                           (units.userManager ? "ovkhost.socket" : "ovkhost.service")));
    }

    void CheckOrigins() {
        std::vector<std::string> origins;
        std::string source;
        // The running host's list goes first because it is the one in force; the file may have
        // changed since, or not be where the list came from. A status without an array under
        // "allowedOrigins" falls back to the file.
        if (m_status && (*m_status)["allowedOrigins"].isArray()) {
            for (const Json::Value &v : (*m_status)["allowedOrigins"])
                if (v.isString())
                    origins.push_back(v.asString());
            source = "the running host";
            const Json::Value &from = (*m_status)["originsSource"];
            if (from.isString() && !from.asString().empty())
                source += ", " + Shown(ovk::rules::SourcePhrase(from.asString()));
        } else if (m_settings.root) {
            // When no values come back the list stays empty and no complaint is made here, since
            // CheckMembers has already reported a member of the wrong type.
            ovk::rules::SettingsStrings strings = ovk::rules::MemberStrings(
                m_settings, ovk::rules::kAllowedOriginsSetting, "origins");
            if (strings.values)
                origins = *strings.values;
            source = "\"AllowedOrigins\" of " + Shown(m_context.settingsPath);
        }
        // Kept for PrintPageAuthorBlock, which lists the sites after all checks are done.
        m_origins = origins;
        const std::size_t before = m_findings.size();
        for (const std::string &origin : origins) {
            const std::string shown = Shown(origin);
            std::string why;
            if (!ovk::rules::IsValidOriginText(origin, why)) {
                Add(Verdict::kFail, "allowed origins",
                    Quoted(origin) + " is not an origin: " + why + "; no page matches it",
                    "ovkctl origins revoke '" + shown +
                        "', then allow the origin as browsers send it (ovkctl origins allow "
                        "https://site.example)");
            } else if (origin == "*") {
                Add(Verdict::kWarn, "allowed origins",
                    "\"*\" lets every site on the web use the engine and the tokens",
                    "ovkctl origins revoke '*' and allow the sites one by one");
            } else if (origin.rfind("https://", 0) != 0 && !IsLoopbackHost(OriginHost(origin))) {
                Add(Verdict::kWarn, "allowed origins",
                    shown + " is not https: whoever sits on the network path can act as that "
                            "site",
                    "serve the site over https and allow https://" + Shown(OriginHost(origin)) +
                        " instead");
            }
        }
        // The ok line would contradict a finding about an entry, so it is left out as soon as
        // there is one.
        if (m_findings.size() != before)
            return;
        std::string list;
        for (const std::string &origin : origins)
            list += (list.empty() ? "" : ", ") + Shown(origin);
        Add(Verdict::kOk, "allowed origins",
            origins.empty() ? "only the host's own pages; no other site is allowed"
                            : list + " (" + source + ")");
    }

    void PrintPageAuthorBlock() const {
        std::string host = m_host;
        if (host == "0.0.0.0" || host == "localhost")
            host = kDefaultListenHost;
        else if (host == "::")
            host = "::1";
        const std::string base = "http://" + Authority(host, m_port);
        std::string sites;
        for (const std::string &origin : m_origins) {
            if (origin.rfind("http://", 0) == 0 && IsLoopbackHost(OriginHost(origin)))
                continue; // the host's own pages
            sites += (sites.empty() ? "" : ", ") + Shown(origin);
        }
        if (sites.empty())
            sites = "none besides the host's own pages; add a site with ovkctl origins allow "
                    "https://site.example";
        std::cout << "\nFor page authors:\n"
                  << "  base URL:         " << base << '\n'
                  << "  allowed origins:  " << sites << '\n'
                  << "  guide:            " OVKCTL_DOC_DIR "/page-authors.md (the allow-list "
                     "entry, the browser's loopback permission, ovk.js)\n";
    }

    const DoctorOptions &m_options;
    const CtlContext &m_context;
    std::vector<Finding> m_findings;
    ovk::rules::SettingsFile m_settings;
    bool m_settingsTrusted = false;  // no one but root and this user can change it
    bool m_settingsUnusable = false; // it is there, but cannot be read as settings
    // Set only by a 200 answer that holds a JSON object; to the checks, having it is what a
    // running host means.
    std::optional<Json::Value> m_status;
    std::optional<AdminAnswer::Peer> m_hostPeer;
    // Why m_status is empty; blank when it is set.
    std::string m_statusError;
    // Held without brackets even for IPv6, as ParseListen strips them; Authority adds them again
    // for display.
    std::string m_host = kDefaultListenHost;
    std::uint16_t m_port = kDefaultListenPort;
    std::string m_listenSource; // where m_host and m_port come from
    std::optional<ServiceUnits> m_units;
    // 0 until CheckPort finds an ovkhost on the port.
    pid_t m_portHolder = 0;
    bool m_portHeldBySystemd = false;
    std::vector<std::string> m_origins;
};

} // namespace

// Only registers the command; the options are filled and the callback runs later, when the command
// line is parsed. The callback therefore shares ownership of the options, and context, which it
// captures by reference, must still exist by then.
void AddDoctorCommand(CLI::App &app, CtlContext &context) {
    auto options = std::make_shared<DoctorOptions>();
    auto *doctor = app.add_subcommand(
        "doctor",
        "Checks what a page needs to reach the engine: the settings file, the engine directory "
        "and library, the token store, the port, the service and the allowed origins. Each "
        "check prints ok, warn or FAIL with what to do; exits 1 when one failed.");
    doctor->add_option("--listen", options->listen,
                       "the address the host should listen on (default: the running host's, "
                       "else 127.0.0.1:8080)");
    doctor->add_option("--plugin", options->plugin,
                       "the plug-in that loads the engine for the check (default: the running "
                       "host's, else the installed one)");
    doctor->add_flag("--json", options->json,
                     "an array of {check, verdict, finding, action} for scripts");
    doctor->callback([options, &context] {
        Doctor checks(*options, context);
        // Run has already written its message to standard error, so no report follows and the
        // status tells a misused command line apart from a failed check.
        if (!checks.Run()) {
            context.exitCode = kExitUsage;
            return;
        }
        checks.Print();
        context.exitCode = checks.Failed() ? kExitFailed : kExitOk;
    });
}

} // namespace ovkctl
