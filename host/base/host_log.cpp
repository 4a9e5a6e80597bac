#include "host/base/host_log.h"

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

void WriteAll(int fd, std::string_view bytes) {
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
// request no system call. The queue is one byte buffer with a list of runs per stream,
// swapped with the writer's, so in steady use a line costs no allocation either. Lines
// leave in the order they were logged, each whole. The queue is bounded: past kMaxPending
// bytes a logging thread waits for the writer, as it waited for a full pipe before. At
// exit (a return from main, std::exit, the end after SIGTERM) the writer puts out
// everything queued before the process ends; a line logged after that is written at once
// by its own thread.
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

    // Queues the line that Format appends to a std::string.
    template <typename Format> void Write(int fd, std::size_t sizeHint, Format format) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // While the writer puts out its last lines, a later one waits: it must not pass them.
        m_room.wait(lock,
                    [&] { return m_done || (!m_stopped && m_pending.bytes.size() < kMaxPending); });
        if (m_done) {
            std::string line;
            line.reserve(sizeHint);
            format(line);
            WriteAll(fd, line);
            return;
        }
        bool wake = m_pending.runs.empty();
        std::size_t start = m_pending.bytes.size();
        try {
            format(m_pending.bytes);
        } catch (...) {
            m_pending.bytes.resize(start); // no part of a line goes out
            throw;
        }
        if (!wake && m_pending.runs.back().fd == fd)
            m_pending.runs.back().end = m_pending.bytes.size();
        else
            m_pending.runs.push_back({fd, start, m_pending.bytes.size()});
        // A busy writer looks again by itself: only an idle one needs waking.
        if (wake && m_idle)
            m_ready.notify_one();
    }

private:
    struct Run {
        int fd;
        std::size_t begin;
        std::size_t end;
    };
    struct Queue {
        std::string bytes;
        std::vector<Run> runs; // consecutive lines of one stream share a run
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
        Queue batch;
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_idle = true;
            m_ready.wait(lock, [&] { return !m_pending.runs.empty() || m_stopping; });
            m_idle = false;
            // While lines keep coming the writer wakes every kGather on its own, so the
            // threads that log never wait for a wake-up call.
            for (;;) {
                if (!m_stopping)
                    m_ready.wait_for(lock, kGather, [&] { return m_stopping; });
                if (m_pending.runs.empty() && !m_stopping)
                    break;
                std::swap(batch, m_pending);
                bool last = m_stopping;
                if (last)
                    m_stopped = true;
                lock.unlock();
                m_room.notify_all();
                for (const auto &run : batch.runs)
                    WriteAll(run.fd,
                             std::string_view(batch.bytes).substr(run.begin, run.end - run.begin));
                // The room stays for the next swap; an outsized burst's does not.
                if (batch.bytes.capacity() > kMaxPending * 2)
                    std::string().swap(batch.bytes);
                batch.bytes.clear();
                batch.runs.clear();
                lock.lock();
                if (last) {
                    m_done = true;
                    lock.unlock();
                    m_room.notify_all();
                    return;
                }
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_ready; // lines are waiting, or the writer is to stop
    std::condition_variable m_room;  // the queue has room again
    Queue m_pending;
    bool m_stopping = false; // the writer is to put out what is queued and end
    bool m_stopped = false;  // it has taken the last lines
    bool m_done = false;     // and put them out: lines are written by their own thread
    bool m_idle = false;     // the writer waits for a line without looking again by itself
    std::thread m_thread;
};

void WriteLine(int fd, const char *priority, std::string_view prefix, std::string_view text) {
    LineWriter::Instance().Write(fd, prefix.size() + text.size() + 8, [&](std::string &out) {
        if (*priority == '\0') {
            out.append(prefix).append(text).push_back('\n');
            return;
        }
        // The journal reads a priority per line: every line of a text carries it, and the
        // text's own trailing line feeds make no empty entries.
        std::string_view body = text;
        while (!body.empty() && body.back() == '\n')
            body.remove_suffix(1);
        out.append(priority).append(prefix);
        for (char c : body) {
            out.push_back(c);
            if (c == '\n')
                out.append(priority).append(prefix);
        }
        out.push_back('\n');
    });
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
