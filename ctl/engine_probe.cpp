#include "ctl/engine_probe.h"

#include "engine/engine_loader.h"
#include "engine/tpx_req_handler.h"
#include "platform/dynamic_library.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ovkctl {
namespace {

using ovk::platform::UniqueFd;

// The child's report, one "key value" line each; texts never hold a line feed (dlerror's
// do not, and they are cut at one anyway).
std::string OneLine(const char *text) {
    std::string line = text ? text : "";
    return line.substr(0, line.find('\n'));
}

[[noreturn]] void RunChild(int out, const std::optional<HostUser> &runAs) {
    std::ostringstream report;
    if (runAs &&
        (setgroups(0, nullptr) != 0 || setresgid(runAs->gid, runAs->gid, runAs->gid) != 0 ||
         setresuid(runAs->uid, runAs->uid, runAs->uid) != 0)) {
        report << "failed cannot take the rights of uid " << runAs->uid << ": "
               << std::strerror(errno) << '\n';
        ovk::platform::WriteAll(out, report.str());
        _exit(0);
    }
    try {
        ovk::TpxReqHandler handler;
        const bool loaded = handler.LoadEngine();
        std::vector<std::string> paths;
        if (auto dir = ovk::ReadEngineDir())
            paths = ovk::EngineLibraryPaths(*dir);
        if (loaded) {
            // The first file that opens is the one the loader took: it tries them in order.
            for (const std::string &path : paths) {
                if (void *module = ovk::platform::OpenLibrary(path)) {
                    report << "library " << OneLine(path.c_str()) << '\n';
                    ovk::platform::CloseLibrary(module);
                    break;
                }
            }
            if (auto generation = handler.LoadedGeneration())
                report << "generation " << *generation << '\n';
            const ovk::EntryTable &entries = handler.LoadedEntries();
#define OVK_PROBE_SLOT(name, slot, parameters)                                                     \
    report << (entries.m_procAddr##slot ? "found " : "missing ") << #name << '\n';
            OVK_TPX_ENTRY_POINTS(OVK_PROBE_SLOT)
#undef OVK_PROBE_SLOT
            report << "loaded\n";
        } else {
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
            report << "not-loaded\n";
        }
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

} // namespace

unsigned EntryPointCount() {
    unsigned count = 0;
#define OVK_COUNT_SLOT(name, slot, parameters) ++count;
    OVK_TPX_ENTRY_POINTS(OVK_COUNT_SLOT)
#undef OVK_COUNT_SLOT
    return count;
}

EngineProbe ProbeEngine(std::chrono::seconds timeout, const std::optional<HostUser> &runAs) {
    EngineProbe probe;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        probe.detail = std::string("no pipe for the loading process: ") + std::strerror(errno);
        return probe;
    }
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    std::cout.flush();
    const pid_t child = fork();
    if (child < 0) {
        probe.detail = std::string("no process to load the library in: ") + std::strerror(errno);
        return probe;
    }
    if (child == 0) {
        // A group of its own, so that what the library starts is killed with it.
        setpgid(0, 0);
        readEnd.reset();
        RunChild(writeEnd.get(), runAs);
    }
    setpgid(child, child); // also here: the kill below must not find it in ours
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
    while (!timedOut) {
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
    kill(-child, SIGKILL); // the process when it hangs, and whatever it left in its group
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
