#include "ctl/engine_probe.h"

#include "ovkplug.h"
#include "platform/dynamic_library.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"
#include "rules/engine_files.h"
#include "rules/engine_version.h"
#include "rules/json_object.h"
#include "rules/plugin_routes.h"
#include "tpx_api.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <iostream>
#include <iterator>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ovkctl {
namespace {

using ovk::platform::UniqueFd;

// What the plug-in is given as the host's handle, and the status of a request it served.
constexpr uint64_t kProbeHost = 1;
constexpr uint16_t kStatusOk = 200;

// The child's report, one "key value" line each; texts never hold a line feed (dlerror's
// do not, and they are cut at one anyway).
std::string OneLine(const char *text) {
    std::string line = text ? text : "";
    return line.substr(0, line.find('\n'));
}

// What the child takes on as the host's user, looked up before the fork: the groups the
// host gets from its login (a group-readable engine directory loads there), and its home.
struct ChildRights {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::optional<std::string> home;
};

ChildRights RightsOf(const HostUser &user) {
    ChildRights rights{user.uid, user.gid, {user.gid}, std::nullopt};
    passwd entry{};
    passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(user.uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return rights; // no entry: its own group alone, as the host would have
    rights.home = entry.pw_dir;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (getgrouplist(entry.pw_name, user.gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (getgrouplist(entry.pw_name, user.gid, groups.data(), &count) < 0)
            count = 0;
    }
    if (count > 0) {
        groups.resize(static_cast<std::size_t>(count));
        rights.groups = std::move(groups);
    }
    return rights;
}

// The host services the plug-in is given: its routes are taken (the requests below name
// them as rules/plugin_routes.h does).
extern "C" bool AcceptRoute(uint64_t, const char *) {
    return true;
}

extern "C" bool AcceptNamedRoute(uint64_t, const char *, const char *) {
    return true;
}

// No WAMP connection is ever opened: nothing is sent.
extern "C" bool DropWampMessage(uint64_t, uint64_t, uint32_t, const char *) {
    return true;
}

// The plug-in's exports, resolved from the one list of them.
struct PluginExports {
#define OVK_PROBE_EXPORT(name, core) name##Fn name = nullptr;
    OVKPLUG_EXPORTS(OVK_PROBE_EXPORT)
#undef OVK_PROBE_EXPORT
};

// What the plug-in answered a request: whether it handled it, the status, the answer.
struct PluginAnswer {
    bool handled = false;
    uint16_t status = 0;
    std::optional<Json::Value> body;
};

// One request to the plug-in, as a host hands it one; the plug-in's buffers are given
// back.
PluginAnswer AskPlugin(const PluginExports &plugin, const char *method, const std::string &target,
                       const std::string &body) {
    PluginAnswer answer;
    uint32_t headerLength = 0;
    uint32_t responseLength = 0;
    char *headerBlock = nullptr;
    char *responseBody = nullptr;
    answer.handled = plugin.ProcessRequest(
        method, target.c_str(), "Host: localhost\r\n", static_cast<uint32_t>(body.size()),
        reinterpret_cast<const uint8_t *>(body.data()), &answer.status, &headerLength, &headerBlock,
        &responseLength, &responseBody);
    if (responseBody)
        answer.body = ovk::rules::ParseJsonObject(std::string_view(responseBody, responseLength));
    plugin.FreeMem(headerBlock);
    plugin.FreeMem(responseBody);
    return answer;
}

std::string Member(const std::optional<Json::Value> &object, const char *name) {
    if (!object || !(*object)[name].isString())
        return {};
    return (*object)[name].asString();
}

// The engine's generation, asked of the plug-in as a page would (GetVersion).
std::optional<unsigned> AskGeneration(const PluginExports &plugin) {
    const std::string target = std::string("/") + ovk::rules::kDataRoute +
                               "?API=" + std::to_string(ovk::rules::kGetVersionApi);
    PluginAnswer answer = AskPlugin(plugin, "POST", target, "{}");
    if (!answer.handled || Member(answer.body, "pluginRetCode") != "0" ||
        Member(answer.body, "fnRetCode") != "0")
        return std::nullopt;
    return ovk::rules::GenerationOfVersionText(Member(answer.body, "version"));
}

// The engine file the plug-in holds loaded, with the entry points it has; the first of
// the files a load tries that is already in the process is the one the plug-in took.
void ReportLoadedLibrary(std::ostringstream &report) {
    std::vector<std::string> paths;
    if (auto dir = ovk::rules::ReadEngineDir())
        paths = ovk::rules::EngineLibraryPaths(*dir);
    for (const std::string &path : paths) {
        void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!module)
            continue;
        report << "library " << OneLine(path.c_str()) << '\n';
#define OVK_PROBE_SLOT(name, slot, parameters)                                                     \
    report << (ovk::platform::FindSymbol(module, #name) ? "found " : "missing ") << #name << '\n';
        OVK_TPX_ENTRY_POINTS(OVK_PROBE_SLOT)
#undef OVK_PROBE_SLOT
        dlclose(module);
        return;
    }
}

// Why each engine file that is there does not load: a file that opens here did not fail.
void ReportLoadErrors(std::ostringstream &report) {
    std::vector<std::string> paths;
    if (auto dir = ovk::rules::ReadEngineDir())
        paths = ovk::rules::EngineLibraryPaths(*dir);
    for (const std::string &path : paths) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            continue;
        void *module = ovk::platform::OpenLibrary(path);
        if (module) {
            ovk::platform::CloseLibrary(module);
            continue;
        }
        report << "error " << OneLine(dlerror()) << '\n';
    }
}

// Loads the plug-in as a host does and sends it a health request, which loads the engine.
// The process ends after the report without Finalize: nothing of it outlives the report.
void ProbeThroughPlugin(const std::string &pluginPath, std::ostringstream &report) {
    void *library = ovk::platform::OpenLibrary(pluginPath);
    if (!library) {
        report << "failed the plug-in " << OneLine(pluginPath.c_str())
               << " does not load: " << OneLine(dlerror()) << '\n';
        return;
    }
    PluginExports plugin;
#define OVK_PROBE_RESOLVE(name, core)                                                              \
    plugin.name = reinterpret_cast<name##Fn>(ovk::platform::FindSymbol(library, #name));           \
    if (core && !plugin.name) {                                                                    \
        report << "failed the plug-in " << OneLine(pluginPath.c_str()) << " lacks " #name "\n";    \
        return;                                                                                    \
    }
    OVKPLUG_EXPORTS(OVK_PROBE_RESOLVE)
#undef OVK_PROBE_RESOLVE
    HostServices services{};
    services.RegisterRoute = &AcceptRoute;
    services.RegisterNamedRoute = &AcceptNamedRoute;
    services.SendWampMessage = &DropWampMessage;
    if (!plugin.Initialize(kProbeHost, &services)) {
        report << "failed the plug-in " << OneLine(pluginPath.c_str())
               << " refused to start (Initialize)\n";
        return;
    }
    PluginAnswer health = AskPlugin(plugin, "GET", std::string("/") + ovk::rules::kHealthRoute, "");
    if (!health.handled || health.status != kStatusOk || Member(health.body, "alive") != "true") {
        report << "failed the plug-in did not answer its health request\n";
        return;
    }
    if (Member(health.body, "success") != "true") {
        ReportLoadErrors(report);
        report << "not-loaded\n";
        return;
    }
    ReportLoadedLibrary(report);
    if (auto generation = AskGeneration(plugin))
        report << "generation " << *generation << '\n';
    report << "loaded\n";
}

[[noreturn]] void ReportAndExit(int out, const std::string &text) {
    ovk::platform::WriteAll(out, text);
    _exit(0);
}

[[noreturn]] void RunChild(int out, pid_t parent, const std::string &pluginPath,
                           const std::optional<ChildRights> &runAs) {
    std::ostringstream report;
    // ovkctl's handlers are for ovkctl: the probe ends as any process would.
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        signal(sig, SIG_DFL);
    // A group of its own, so that what the library starts is killed with it.
    if (setpgid(0, 0) != 0)
        ReportAndExit(out, std::string("failed no process group for the loading process: ") +
                               std::strerror(errno) + '\n');
    if (runAs && (setgroups(runAs->groups.size(), runAs->groups.data()) != 0 ||
                  setresgid(runAs->gid, runAs->gid, runAs->gid) != 0 ||
                  setresuid(runAs->uid, runAs->uid, runAs->uid) != 0)) {
        report << "failed cannot take the rights of uid " << runAs->uid << ": "
               << std::strerror(errno) << '\n';
        ReportAndExit(out, report.str());
    }
    if (runAs) {
        // Root's home and runtime directory are not the host's.
        if (runAs->home)
            setenv("HOME", runAs->home->c_str(), 1);
        else
            unsetenv("HOME");
        unsetenv("XDG_RUNTIME_DIR");
    }
    // Set after the change of rights, which clears it: the probe dies with ovkctl. A parent
    // gone before this line is caught by its pid.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        ReportAndExit(out, std::string("failed the loading process cannot be tied to ovkctl: ") +
                               std::strerror(errno) + '\n');
    if (getppid() != parent)
        _exit(0); // no one is left to read a report
    try {
        ProbeThroughPlugin(pluginPath, report);
    } catch (const std::exception &e) {
        report << "failed " << OneLine(e.what()) << '\n';
    } catch (...) {
        report << "failed an unknown exception\n";
    }
    ovk::platform::WriteAll(out, report.str());
    // Nothing of the parent's (buffers, handlers at exit) may run twice.
    _exit(0);
}

std::string SignalName(int sig) {
    const char *name = sigdescr_np(sig);
    return "signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
}

void ParseReport(const std::string &text, EngineProbe &probe) {
    std::istringstream lines(text);
    std::string line;
    bool ended = false;
    while (std::getline(lines, line)) {
        const auto space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "library") {
            probe.library = value;
        } else if (key == "generation") {
            probe.generation = static_cast<uint32_t>(std::stoul(value));
        } else if (key == "found") {
            ++probe.entryPoints;
        } else if (key == "missing") {
            probe.missing.push_back(value);
        } else if (key == "error") {
            probe.loadErrors.push_back(value);
        } else if (key == "loaded") {
            probe.outcome = EngineProbe::Outcome::kLoaded;
            ended = true;
        } else if (key == "not-loaded") {
            probe.outcome = EngineProbe::Outcome::kNotLoaded;
            ended = true;
        } else if (key == "failed") {
            probe.outcome = EngineProbe::Outcome::kFailed;
            probe.detail = value;
            ended = true;
        }
    }
    if (!ended) {
        probe.outcome = EngineProbe::Outcome::kFailed;
        probe.detail = "the loading process ended without a report";
    }
}

// The probe's group while it runs, for the handlers below; 0 when none runs.
volatile sig_atomic_t g_probeGroup = 0;
volatile sig_atomic_t g_stopSignal = 0;

// Ctrl-C reaches ovkctl's group, not the probe's: ovkctl passes it on as SIGKILL.
extern "C" void OnStopSignal(int sig) {
    g_stopSignal = sig;
    if (const pid_t group = g_probeGroup; group > 0)
        kill(-group, SIGKILL);
}

// Kills the probe and what it started; the process alone when it has no group of its own.
void KillProbe(pid_t child, bool grouped) {
    if (grouped && kill(-child, SIGKILL) == 0)
        return;
    if (kill(child, SIGKILL) != 0 && errno != ESRCH)
        std::cerr << "ovkctl: warning: cannot stop the loading process " << child << ": "
                  << std::strerror(errno) << "; end it with kill -KILL " << child << '\n';
}

// While the probe runs, SIGINT, SIGTERM and SIGHUP end it too; afterwards ovkctl takes the
// signal as it would have without the probe.
class StopSignals {
public:
    StopSignals() {
        g_stopSignal = 0;
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            sigaction(kSignals[i], &action, &m_old[i]);
    }
    ~StopSignals() {
        g_probeGroup = 0;
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            sigaction(kSignals[i], &m_old[i], nullptr);
        if (const int sig = g_stopSignal)
            raise(sig);
    }
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction m_old[std::size(kSignals)]{};
};

} // namespace

unsigned EntryPointCount() {
    unsigned count = 0;
#define OVK_COUNT_SLOT(name, slot, parameters) ++count;
    OVK_TPX_ENTRY_POINTS(OVK_COUNT_SLOT)
#undef OVK_COUNT_SLOT
    return count;
}

EngineProbe ProbeEngine(const std::string &pluginPath, std::chrono::seconds timeout,
                        const std::optional<HostUser> &runAs) {
    EngineProbe probe;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        probe.detail = std::string("no pipe for the loading process: ") + std::strerror(errno);
        return probe;
    }
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    std::optional<ChildRights> rights;
    if (runAs)
        rights = RightsOf(*runAs);
    std::cout.flush();
    StopSignals stopSignals;
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        probe.detail = std::string("no process to load the library in: ") + std::strerror(errno);
        return probe;
    }
    if (child == 0) {
        readEnd.reset();
        RunChild(writeEnd.get(), parent, pluginPath, rights);
    }
    // Also here, so that the group exists before any kill below; when neither call took,
    // the child is killed alone.
    const bool grouped = setpgid(child, child) == 0 || getpgid(child) == child;
    if (grouped)
        g_probeGroup = child;
    writeEnd.reset();

    std::string report;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{readEnd.get(), POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (g_stopSignal)
            break;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            timedOut = ready == 0;
            break;
        }
        char chunk[4096];
        ssize_t n = read(readEnd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the child is done (or gone)
        report.append(chunk, static_cast<std::size_t>(n));
    }
    // The report's end is not the process's: a library may close its descriptors and then
    // hang, so the deadline holds for the wait as well.
    // Waited for without reaping, so that its pid, the group's id, stays taken until the
    // group is killed.
    while (!timedOut && !g_stopSignal) {
        siginfo_t info{};
        const int done =
            waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT);
        if ((done == 0 && info.si_pid == child) || (done < 0 && errno != EINTR))
            break;
        if (std::chrono::steady_clock::now() >= deadline)
            timedOut = true;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    KillProbe(child, grouped); // the process when it hangs, and whatever it left in its group
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        probe.outcome = EngineProbe::Outcome::kTimedOut;
        probe.detail = "loading did not finish within " + std::to_string(timeout.count()) + " s";
        return probe;
    }
    if (WIFSIGNALED(status)) {
        probe.outcome = EngineProbe::Outcome::kCrashed;
        probe.detail = SignalName(WTERMSIG(status));
        return probe;
    }
    ParseReport(report, probe);
    // A library may end the process itself while it loads (exit in a constructor).
    if (probe.outcome == EngineProbe::Outcome::kFailed && WIFEXITED(status) &&
        WEXITSTATUS(status) != 0) {
        probe.outcome = EngineProbe::Outcome::kCrashed;
        probe.detail = "exit status " + std::to_string(WEXITSTATUS(status));
    }
    return probe;
}

} // namespace ovkctl
