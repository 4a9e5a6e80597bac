// On Windows the plug-in's log goes to the debugger output: OutputDebugStringA raises
// DBG_PRINTEXCEPTION_C, which a vectored handler sees before any debugger would. The
// capture keeps those records, in the order they were raised.
#include "stderr_capture.h"

#include <windows.h>

#include <cstring>
#include <mutex>

namespace ovk::test {
namespace {

std::mutex g_mutex;
std::string g_text;
unsigned g_captures = 0;
PVOID g_handler = nullptr;

LONG CALLBACK OnException(EXCEPTION_POINTERS *info) {
    const EXCEPTION_RECORD *record = info->ExceptionRecord;
    if (record->ExceptionCode != DBG_PRINTEXCEPTION_C || record->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    // The length counts the terminating NUL.
    const auto length = static_cast<std::size_t>(record->ExceptionInformation[0]);
    const auto *text = reinterpret_cast<const char *>(record->ExceptionInformation[1]);
    if (text && length > 0) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_text.append(text, strnlen(text, length));
    }
    return EXCEPTION_CONTINUE_EXECUTION;
}

} // namespace

StderrCapture::StderrCapture() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_captures++ == 0) {
        g_text.clear();
        g_handler = AddVectoredExceptionHandler(1, OnException);
    }
    m_start = g_text.size();
}

StderrCapture::~StderrCapture() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (--g_captures == 0 && g_handler) {
        RemoveVectoredExceptionHandler(g_handler);
        g_handler = nullptr;
    }
}

std::string StderrCapture::text() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_text.substr(m_start);
}

} // namespace ovk::test
