/*
 * Points descriptor 2 at an unnamed temporary file and puts the old target back at the end.
 */
#include "stderr_capture.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace ovk::test {

StderrCapture::StderrCapture() {
    // Text buffered before the capture must still reach the old target.
    std::fflush(stderr);
    FILE *f = std::tmpfile();
    if (!f)
        throw std::runtime_error("no temporary file for the capture");
    // The duplicate keeps the file open after fclose, which would otherwise delete it.
    m_file = dup(fileno(f));
    std::fclose(f);
    m_saved = dup(2);
    dup2(m_file, 2);
}

StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    dup2(m_saved, 2);
    close(m_saved);
    close(m_file);
}

std::string StderrCapture::text() const {
    std::fflush(stderr);
    std::string out;
    char buf[4096];
    off_t pos = 0;
    for (;;) {
        // pread takes its own position. Moving the shared file offset with read or lseek would
        // make later writes land in the wrong place.
        ssize_t n = pread(m_file, buf, sizeof buf, pos);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
        pos += n;
    }
    return out;
}

} // namespace ovk::test
