#include "common/log_text.h"

#include <cstring>

namespace ovk {
namespace {

// Bytes from 0x80 up too: a terminal may take the C1 controls (0x9b is CSI), alone or
// in their UTF-8 form, and escaping every such byte never leaves half a character.
bool NeedsEscape(unsigned char c) {
    return c < 0x20 || c >= 0x7f || c == '\\';
}

bool AnyNeedsEscape(const char *text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        if (NeedsEscape(static_cast<unsigned char>(text[i])))
            return true;
    return false;
}

} // namespace

LogText::LogText(const char *text) noexcept : m_text(text ? text : "") {
    if (text)
        Escape(text, std::strlen(text));
}

LogText::LogText(const std::string &text) noexcept : m_text(text.c_str()) {
    Escape(text.data(), text.size());
}

void LogText::Escape(const char *text, std::size_t length) noexcept {
    // Most texts need nothing: they are written as they are, without a copy.
    if (!AnyNeedsEscape(text, length))
        return;
    static const char kDigits[] = "0123456789abcdef";
    std::size_t at = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t need = NeedsEscape(c) ? 4 : 1;
        if (at + need >= sizeof m_escaped)
            break;
        if (need == 1) {
            m_escaped[at++] = static_cast<char>(c);
        } else {
            m_escaped[at++] = '\\';
            m_escaped[at++] = 'x';
            m_escaped[at++] = kDigits[c >> 4];
            m_escaped[at++] = kDigits[c & 0x0F];
        }
    }
    m_escaped[at] = '\0';
    m_text = m_escaped;
}

} // namespace ovk
