#include "common/debug_log.h"

#include "platform/debug_sink.h"
#include "platform/settings.h"

#include <cstdarg>
#include <cstdio>

namespace ovk {

std::atomic<bool> g_logEnabled{false};

void DebugLog(bool enabled, const char *tag, const char *format, ...) {
    if (!enabled)
        return;
    char line[kDebugLineBytes];
    int prefix = std::snprintf(line, sizeof line, "[%d] [%s] ", platform::CurrentThreadId(), tag);
    if (prefix < 0)
        return;
    if (static_cast<std::size_t>(prefix) >= sizeof line) {
        line[sizeof line - 1] = '\0';
    } else {
        std::size_t room = sizeof line - static_cast<std::size_t>(prefix);
        va_list args;
        va_start(args, format);
        int written = std::vsnprintf(line + prefix, room, format, args);
        va_end(args);
        // compat: a message that does not fit is dropped; the line keeps its prefix
        if (written < 0 || static_cast<std::size_t>(written) >= room)
            line[prefix] = '\0';
    }
    // compat: the text keeps its own line end or its absence; the sink shows it as one record
    platform::DebugOutput(line);
}

int32_t ReadLogLevel() {
    auto level = platform::ReadLogLevelSetting();
    return level ? *level : -1;
}

} // namespace ovk
