#include "host/host_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace ovkhost {
namespace {

// The journal reads a leading "<N>" as the line's priority (syslog levels).
constexpr const char *kJournalError = "<3>";
constexpr const char *kJournalWarning = "<4>";
constexpr const char *kJournalInfo = "<6>";

// Whether fd is the stream the service manager connected to the journal: JOURNAL_STREAM
// holds its "device:inode". Anything else (a terminal, a file, a pipe) gets plain lines.
bool IsJournalStream(int fd) {
    const char *env = std::getenv("JOURNAL_STREAM");
    if (!env || !*env)
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long device = std::strtoull(env, &end, 10);
    if (errno != 0 || end == env || *end != ':')
        return false;
    const char *inodeText = end + 1;
    unsigned long long inode = std::strtoull(inodeText, &end, 10);
    if (errno != 0 || end == inodeText || *end != '\0')
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    return static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

struct Streams {
    bool stdoutJournal = IsJournalStream(STDOUT_FILENO);
    bool stderrJournal = IsJournalStream(STDERR_FILENO);
};

const Streams &Targets() {
    static const Streams streams;
    return streams;
}

void WriteLine(int fd, const char *priority, const std::string &prefix, const std::string &text) {
    std::string line;
    if (*priority == '\0') {
        line = prefix + text + "\n";
    } else {
        // The journal reads a priority per line: every line of a text carries it, and the
        // text's own trailing line feeds make no empty entries.
        std::string_view body = text;
        while (!body.empty() && body.back() == '\n')
            body.remove_suffix(1);
        line = priority + prefix;
        for (char c : body) {
            line.push_back(c);
            if (c == '\n')
                line += priority + prefix;
        }
        line.push_back('\n');
    }
    // One write per line keeps lines whole; the pipe reader (a test, journald) sees
    // each at once.
    const char *p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; // nowhere left to report to
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

struct WarningRing {
    std::mutex mutex;
    std::deque<LoggedWarning> lines;
};

WarningRing &Warnings() {
    static WarningRing ring;
    return ring;
}

} // namespace

void LogInfo(const std::string &text) {
    WriteLine(STDOUT_FILENO, Targets().stdoutJournal ? kJournalInfo : "", "ovkhost: ", text);
}
void LogWarning(const std::string &text) {
    {
        WarningRing &ring = Warnings();
        std::lock_guard<std::mutex> lock(ring.mutex);
        if (ring.lines.size() == kRecentWarnings)
            ring.lines.pop_front();
        ring.lines.push_back({std::chrono::system_clock::now(), text});
    }
    WriteLine(STDERR_FILENO, Targets().stderrJournal ? kJournalWarning : "",
              "ovkhost: warning: ", text);
}
void LogError(const std::string &text) {
    WriteLine(STDERR_FILENO, Targets().stderrJournal ? kJournalError : "",
              "ovkhost: error: ", text);
}

std::vector<LoggedWarning> RecentWarnings() {
    WarningRing &ring = Warnings();
    std::lock_guard<std::mutex> lock(ring.mutex);
    return {ring.lines.begin(), ring.lines.end()};
}

} // namespace ovkhost
