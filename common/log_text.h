// Texts from outside (app names, origins, file names, exception texts) as the
// diagnostic log may carry them: a control byte or a backslash inside becomes \xNN,
// so no value can end a line, start a forged one or send a terminal control code.
// The backslash is escaped too, so that a "\x0a" in the log always stands for an
// escaped byte and never for the four characters a caller sent.
#ifndef OVK_COMMON_LOG_TEXT_H
#define OVK_COMMON_LOG_TEXT_H

#include "common/debug_log.h"

#include <cstddef>
#include <string>

namespace ovk {

// Used as an argument of DebugLog: DebugLog(on, tag, "name %s", LogText(name).c_str()).
// Nothing is allocated, so it may be used while handling a memory shortage. A text
// whose escaped form does not fit a log line is cut; its line is then too long for
// DebugLog, which drops the message as it drops any message that does not fit.
class LogText {
public:
    // A null text is written as an empty one.
    explicit LogText(const char *text) noexcept;
    // Every byte of text, a NUL inside included (written \x00).
    explicit LogText(const std::string &text) noexcept;
    LogText(const LogText &) = delete;
    LogText &operator=(const LogText &) = delete;

    const char *c_str() const noexcept { return m_text; }

private:
    void Escape(const char *text, std::size_t length) noexcept;

    const char *m_text;
    char m_escaped[kDebugLineBytes];
};

} // namespace ovk

#endif
