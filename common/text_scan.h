// Forward-only scanning helpers that keep the parsers linear in their input.
#ifndef OVK_COMMON_TEXT_SCAN_H
#define OVK_COMMON_TEXT_SCAN_H

#include <cstddef>
#include <string_view>

namespace ovk {

// Finds the next occurrence of one character at or after a position. The parsers
// only ever move forward, so the last answer is reused while it still lies ahead:
// every byte is looked at about once, however many times the parser asks.
class ForwardFinder {
public:
    ForwardFinder(std::string_view text, char c) : m_text(text), m_char(c) {}
    std::size_t From(std::size_t pos) {
        if (m_known && (m_at == std::string_view::npos || m_at >= pos) && pos >= m_asked)
            return m_at;
        m_asked = pos;
        m_at = pos >= m_text.size() ? std::string_view::npos : m_text.find(m_char, pos);
        m_known = true;
        return m_at;
    }

private:
    std::string_view m_text;
    char m_char;
    bool m_known = false;
    std::size_t m_asked = 0;
    std::size_t m_at = std::string_view::npos;
};

// The c-token of v: skip any c at its start, then the characters up to the next c
// or the end. v starts at position base of text; finder scans text for c.
inline std::string_view FirstToken(std::string_view v, char c, std::string_view text,
                                   std::size_t base, ForwardFinder &finder) {
    std::size_t skip = 0;
    while (skip < v.size() && v[skip] == c)
        ++skip;
    if (skip == v.size())
        return std::string_view();
    std::size_t end = finder.From(base + skip);
    std::size_t len = end == std::string_view::npos ? v.size() - skip : end - base - skip;
    (void)text;
    return v.substr(skip, len);
}

} // namespace ovk

#endif
