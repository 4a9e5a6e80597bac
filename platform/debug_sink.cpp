#include "platform/debug_sink.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ovk::platform {
namespace {

// The journal reads a leading "<N>" as the line's priority; 7 is debug.
constexpr char kJournalDebug[] = "<7>";

// Whether standard error is the stream the service manager connected to the journal:
// JOURNAL_STREAM names its "device:inode". Asked at every record, since what descriptor 2
// is may change while the process runs.
bool StderrIsJournal() {
    const char *stream = std::getenv("JOURNAL_STREAM");
    if (!stream)
        return false;
    std::uintmax_t device = 0;
    std::uintmax_t inode = 0;
    int used = 0;
    if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX "%n", &device, &inode, &used) != 2 ||
        stream[used] != '\0')
        return false;
    struct stat st {};
    return ::fstat(2, &st) == 0 && static_cast<std::uintmax_t>(st.st_dev) == device &&
           static_cast<std::uintmax_t>(st.st_ino) == inode;
}

} // namespace

void DebugOutput(const char *record) {
    std::size_t length = std::strlen(record);
    bool journal = StderrIsJournal();
    bool ended = length > 0 && record[length - 1] == '\n';
    iovec parts[3];
    int count = 0;
    if (journal)
        parts[count++] = {const_cast<char *>(kJournalDebug), sizeof kJournalDebug - 1};
    parts[count++] = {const_cast<char *>(record), length};
    if (!ended)
        parts[count++] = {const_cast<char *>("\n"), 1};
    // One write per record (writev is one): a pipe or the journal's socket takes it whole,
    // so records of concurrent threads and the host's own lines never run into each other.
    ssize_t written;
    do {
        written = ::writev(2, parts, count);
    } while (written < 0 && errno == EINTR);
    // Nowhere left to report a failure to: the diagnostic log is best effort.
    (void)written;
}

int CurrentThreadId() {
    return static_cast<int>(::syscall(SYS_gettid));
}

} // namespace ovk::platform
