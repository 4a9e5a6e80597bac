/*
 * Runs "systemctl show" once for the socket unit and once for the service unit, reads its output
 * through a pipe and turns the NAME=VALUE lines into UnitState values. AskServiceUnits parses
 * nothing until both runs have succeeded, so a failure leaves both states at their defaults and
 * only the error set. The time limit holds for one run, so asking for both units can take about
 * twice kShowTimeout.
 */
#include "ctl/socket_unit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "platform/unique_fd.h"

extern char **environ;

namespace ovkctl {
namespace {

using ovk::platform::UniqueFd;

// A manager that does not answer in this time is taken as none.
constexpr std::chrono::seconds kShowTimeout{5};
// More than the show of two units ever prints.
constexpr std::size_t kShowLimit = 64 * 1024;

// "--listen HOST:PORT" or "--listen=HOST:PORT" among the words of an ExecStart= value,
// as systemctl show prints it: "{ path=... ; argv[]=WORD WORD ... ; ignore_errors=... }".
std::optional<std::string> ListenOfExecStart(const std::string &value) {
    auto argv = value.find("argv[]=");
    if (argv == std::string::npos)
        return std::nullopt;
    // The search starts at argv, as the " ;" after path= comes earlier and would be taken for the
    // end. Without a closing " ;" the rest of the value is read.
    auto end = value.find(" ;", argv);
    std::istringstream words(
        value.substr(argv + 7, end == std::string::npos ? end : end - argv - 7));
    std::string word;
    while (words >> word) {
        // The inner read moves on to the word after "--listen". When there is none it fails, which
        // also ends the loop, and the result is nothing.
        if (word == "--listen" && words >> word)
            return word;
        if (word.rfind("--listen=", 0) == 0)
            return word.substr(9);
    }
    return std::nullopt;
}

// systemctl's standard output, or nothing (with why set) when it failed or took too long.
std::optional<std::string> RunSystemctl(const std::vector<std::string> &args, std::string &why) {
    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of the spawned program; the dup2 action below gives it
    // the write end as standard output only.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        why = std::string("no pipe for systemctl: ") + std::strerror(errno);
        return std::nullopt;
    }
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    // The pointers lead into args, which outlives the spawn call; the array must end with a null
    // pointer.
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent still held a write end, the pipe would never report its end and the loop
    // below would run until the deadline.
    writeEnd.reset();
    // posix_spawnp returns the error number instead of setting errno, so the message is made from
    // spawned.
    if (spawned != 0) {
        why = std::string("cannot run systemctl: ") + std::strerror(spawned);
        return std::nullopt;
    }
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + kShowTimeout;
    bool timedOut = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd watch{readEnd.get(), POLLIN, 0};
        // The time left is worked out anew for each poll, so output that trickles in cannot push
        // the deadline back. No time left counts as a poll that timed out.
        int ready = left.count() > 0 ? ::poll(&watch, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            timedOut = ready == 0;
            break;
        }
        char buffer[4096];
        ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > kShowLimit)
            break;
    }
    // The kill has to come before waitpid, which would otherwise block on a child that hangs or is
    // stuck writing to a pipe nobody reads.
    if (timedOut || out.size() > kShowLimit)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        why = "systemctl did not answer within " + std::to_string(kShowTimeout.count()) + " s";
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = "systemctl could not ask the service manager (is there one for this user?)";
        return std::nullopt;
    }
    return out;
}

} // namespace

// Each line is split at its first '=', so a value may hold more of them, as ExecStart does.
// Unknown names are ignored and absent ones keep their defaults. Listen lines add up, while for
// the other names the last line wins.
UnitState ParseUnitShow(const std::string &text) {
    UnitState state;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string name = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        if (name == "LoadState") {
            state.loaded = value == "loaded";
        } else if (name == "ActiveState") {
            state.activeState = value;
        } else if (name == "SubState") {
            state.subState = value;
        } else if (name == "Listen") {
            // "127.0.0.1:8080 (Stream)"; datagram, FIFO and other kinds are no HTTP port.
            const std::string kStream = " (Stream)";
            if (value.size() > kStream.size() &&
                value.compare(value.size() - kStream.size(), kStream.size(), kStream) == 0)
                state.streams.push_back(value.substr(0, value.size() - kStream.size()));
        } else if (name == "ExecStart") {
            state.execListen = ListenOfExecStart(value);
        }
    }
    return state;
}

ServiceUnits AskServiceUnits(bool userManager) {
    ServiceUnits units;
    units.userManager = userManager;
    auto show = [&](const char *unit, const char *properties) -> std::optional<std::string> {
        std::vector<std::string> args = {"systemctl"};
        if (userManager)
            args.push_back("--user");
        for (const char *arg : {"show", unit, "-p", properties})
            args.emplace_back(arg);
        return RunSystemctl(args, units.error);
    };
    auto socket = show("ovkhost.socket", "LoadState,ActiveState,SubState,Listen");
    if (!socket)
        return units;
    auto service = show("ovkhost.service", "LoadState,ActiveState,SubState,ExecStart");
    if (!service)
        return units;
    units.socket = ParseUnitShow(*socket);
    units.service = ParseUnitShow(*service);
    return units;
}

std::string SystemctlCommand(bool userManager) {
    return userManager ? "systemctl --user" : "systemctl";
}

} // namespace ovkctl
