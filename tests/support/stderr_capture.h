// Captures what is written to file descriptor 2 while it lives; on Windows, where the
// plug-in logs to the debugger output, what is written there.
#ifndef OVK_TESTS_SUPPORT_STDERR_CAPTURE_H
#define OVK_TESTS_SUPPORT_STDERR_CAPTURE_H

#include <cstddef>
#include <string>

namespace ovk::test {

class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    // Everything written so far (the capture goes on).
    std::string text() const;

private:
#ifdef _WIN32
    std::size_t m_start = 0;
#else
    int m_saved = -1;
    int m_file = -1;
#endif
};

} // namespace ovk::test

#endif
