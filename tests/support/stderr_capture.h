// Captures what is written to file descriptor 2 while it lives.
#ifndef OVK_TESTS_SUPPORT_STDERR_CAPTURE_H
#define OVK_TESTS_SUPPORT_STDERR_CAPTURE_H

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
    int m_saved = -1;
    int m_file = -1;
};

} // namespace ovk::test

#endif
