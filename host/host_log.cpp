#include "host/host_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

void WriteAll(int fd, const std::string &bytes) {
    const char *p = bytes.data();
    std::size_t left = bytes.size();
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

// One writer thread for every line: a request thread only appends its line to a queue, and
// the writer puts out what gathered in one write per stream, so the access log costs a
// request no system call. Lines leave in the order they were logged, each whole. The queue
// is bounded: past kMaxPending bytes a logging thread waits for the writer, as it waited
// for a full pipe before. At exit (a return from main, std::exit, the end after SIGTERM)
// the writer puts out everything queued before the process ends; a line logged after that
// is written at once by its own thread.
class LineWriter {
public:
    static LineWriter &Instance() {
        // Never destroyed: a line logged from a late destructor still finds it.
        static LineWriter *writer = [] {
            auto *w = new LineWriter();
            std::atexit([] { Instance().Stop(); });
            return w;
        }();
        return *writer;
    }

    void Write(int fd, std::string line) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // While the writer puts out its last lines, a later one waits: it must not pass them.
        m_room.wait(lock, [&] { return m_done || (!m_stopped && m_pendingBytes < kMaxPending); });
        if (m_done) {
            WriteAll(fd, line);
            return;
        }
        bool wake = m_pending.empty();
        m_pendingBytes += line.size();
        m_pending.push_back({fd, std::move(line)});
        if (wake)
            m_ready.notify_one();
    }

private:
    struct Line {
        int fd;
        std::string text;
    };
    // Lines that come within this long of the first go out with it.
    static constexpr std::chrono::microseconds kGather{500};
    static constexpr std::size_t kMaxPending = 1 << 20;

    LineWriter() : m_thread([this] { Run(); }) {}

    void Stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                return;
            m_stopping = true;
        }
        m_ready.notify_one();
        m_thread.join();
    }

    void Run() {
        std::vector<Line> batch;
        std::string bytes;
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_ready.wait(lock, [&] { return !m_pending.empty() || m_stopping; });
            if (!m_stopping)
                m_ready.wait_for(lock, kGather, [&] { return m_stopping; });
            batch.swap(m_pending);
            m_pendingBytes = 0;
            bool last = m_stopping;
            if (last)
                m_stopped = true;
            lock.unlock();
            m_room.notify_all();
            // Runs of lines for one stream go out in one write.
            for (std::size_t i = 0; i < batch.size();) {
                int fd = batch[i].fd;
                bytes.clear();
                for (; i < batch.size() && batch[i].fd == fd; ++i)
                    bytes += batch[i].text;
                WriteAll(fd, bytes);
            }
            batch.clear();
            lock.lock();
            if (last) {
                m_done = true;
                lock.unlock();
                m_room.notify_all();
                return;
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_ready; // lines are waiting, or the writer is to stop
    std::condition_variable m_room;  // the queue has room again
    std::vector<Line> m_pending;
    std::size_t m_pendingBytes = 0;
    bool m_stopping = false; // the writer is to put out what is queued and end
    bool m_stopped = false;  // it has taken the last lines
    bool m_done = false;     // and put them out: lines are written by their own thread
    std::thread m_thread;
};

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
    LineWriter::Instance().Write(fd, std::move(line));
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
