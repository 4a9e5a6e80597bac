/*
 * Edits one string-array member of a JSON text by splicing, so the bytes outside the spliced piece
 * stay as they were. A scan first records the byte offsets of the top object's braces and members.
 * The edit then swaps the value of the member found, or inserts a new member after the last one,
 * or right after '{' when there is none. Line breaks, indents and gaps of the new piece are taken
 * from the text around it. The offsets count from the start of the scanned text, so the splice has
 * to work on that same text.
 */
#include "ctl/settings_text.h"

#include <cstdint>

namespace ovkctl {
namespace {

// As deep as the host's JSON reader goes before it refuses a file.
constexpr int kMaxDepth = 1000;
constexpr std::string_view kDefaultIndent = "    ";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}
bool IsSpace(char c) {
    return IsBlank(c) || c == '\n' || c == '\r';
}

// Lead byte first, then six bits per following byte. For 0xE9 the second branch gives 0xC0 | 3 =
// 0xC3 and 0x80 | 0x29 = 0xA9.
void AppendUtf8(std::string &out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Where a top-level member's pieces stand in the text.
struct MemberSpan {
    std::string key; // decoded
    std::size_t keyBegin = 0;
    std::size_t keyEnd = 0; // past the closing quote
    std::size_t valueBegin = 0;
    std::size_t valueEnd = 0;
    std::size_t comma = std::string_view::npos; // the comma after the value, if any
};

// Both offsets point at the brace itself, so the inside of the object runs from open + 1 up to,
// but not including, close.
struct ObjectSpan {
    std::size_t open = 0;  // the '{'
    std::size_t close = 0; // the '}'
    std::vector<MemberSpan> members;
};

// Follows JSON as the host's reader takes it, with comments and trailing commas; it
// locates things and leaves checking to that reader, which has seen the text first.
class Scanner {
public:
    explicit Scanner(std::string_view text) : m_text(text) {}

    // Walks the members once and stops at the matching '}'; what follows it is not looked at. For
    // {"a": 1, } it records keyBegin 1, keyEnd 4, valueBegin 6, valueEnd 7, comma 7 and close 9. A
    // Scanner serves one call, since the walk starts from wherever m_pos stands.
    bool TopObject(ObjectSpan &object, std::string &error) {
        // The mark is stepped over, not cut off: offsets still count it, and the edited text keeps
        // it.
        if (m_text.substr(0, kUtf8Bom.size()) == kUtf8Bom)
            m_pos = kUtf8Bom.size();
        if (!SkipSpace() || !At('{'))
            return Fail("the file does not begin with a JSON object", error);
        object.open = m_pos++;
        while (true) {
            if (!SkipSpace())
                return Fail("a comment is not closed", error);
            // Reached for an empty object and after a trailing comma alike.
            if (At('}'))
                break;
            MemberSpan member;
            member.keyBegin = m_pos;
            if (!String(&member.key))
                return Fail("a member's name is not a closed string", error);
            member.keyEnd = m_pos;
            if (!SkipSpace() || !At(':'))
                return Fail("a member's name is not followed by ':'", error);
            ++m_pos;
            if (!SkipSpace())
                return Fail("a comment is not closed", error);
            member.valueBegin = m_pos;
            if (!Value(1))
                return Fail("the value of \"" + member.key + "\" cannot be followed", error);
            // Taken before the blanks and comments are skipped, so that a comment between the
            // value and its comma is not part of the value and outlives a replacement.
            member.valueEnd = m_pos;
            if (!SkipSpace())
                return Fail("a comment is not closed", error);
            bool more = At(',');
            if (more)
                member.comma = m_pos++;
            object.members.push_back(std::move(member));
            if (!more) {
                // Without a comma the object has to end here; a further member would mean a
                // separator is missing.
                if (!SkipSpace() || !At('}'))
                    return Fail("the object is not closed", error);
                break;
            }
        }
        object.close = m_pos;
        return true;
    }

private:
    bool At(char c) const { return m_pos < m_text.size() && m_text[m_pos] == c; }

    // Returns false so that callers can return it directly. The byte named is where the scan
    // stopped, which can lie past the start of the faulty piece.
    bool Fail(std::string why, std::string &error) {
        error = std::move(why) + " (at byte " + std::to_string(m_pos) + ")";
        return false;
    }

    // Blanks, line breaks and comments; false for a comment that does not end.
    bool SkipSpace() {
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos];
            if (IsSpace(c)) {
                ++m_pos;
            } else if (c == '/' && m_pos + 1 < m_text.size() && m_text[m_pos + 1] == '/') {
                // The host's reader ends a line comment at a lone '\r' as well.
                auto end = m_text.find_first_of("\r\n", m_pos);
                // For "\r\n" this stops on the '\n', which the next pass takes as space. A line
                // comment that runs to the end of the text is no error.
                m_pos = end == std::string_view::npos ? m_text.size() : end + 1;
            } else if (c == '/' && m_pos + 1 < m_text.size() && m_text[m_pos + 1] == '*') {
                auto end = m_text.find("*/", m_pos + 2);
                if (end == std::string_view::npos)
                    return false;
                m_pos = end + 2;
            } else {
                break;
            }
        }
        return true;
    }

    // On failure m_pos may be left among the digits, so a caller that wants to go on has to put it
    // back itself.
    bool Hex4(std::uint32_t &code) {
        if (m_pos + 4 > m_text.size())
            return false;
        code = 0;
        for (int i = 0; i < 4; ++i) {
            char c = m_text[m_pos++];
            code <<= 4;
            if (c >= '0' && c <= '9')
                code |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                code |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                code |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    // A string from its opening quote; decoded into out when out is given.
    bool String(std::string *out) {
        if (!At('"'))
            return false;
        ++m_pos;
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos++];
            if (c == '"')
                return true;
            if (c != '\\') {
                if (out)
                    *out += c;
                continue;
            }
            if (m_pos >= m_text.size())
                return false;
            char e = m_text[m_pos++];
            if (e == 'u') {
                std::uint32_t code = 0;
                if (!Hex4(code))
                    return false;
                if (code >= 0xD800 && code < 0xDC00 && m_text.substr(m_pos, 2) == "\\u") {
                    std::size_t back = m_pos;
                    m_pos += 2;
                    std::uint32_t low = 0;
                    if (Hex4(low) && low >= 0xDC00 && low < 0xE000)
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    else
                        m_pos = back;
                }
                if (out)
                    AppendUtf8(*out, code);
                continue;
            }
            // Even when nothing is decoded the escaped character has been consumed, so that \"
            // does not end the string.
            if (!out)
                continue;
            switch (e) {
            case 'b':
                *out += '\b';
                break;
            case 'f':
                *out += '\f';
                break;
            case 'n':
                *out += '\n';
                break;
            case 'r':
                *out += '\r';
                break;
            case 't':
                *out += '\t';
                break;
            default:
                *out += e; // '"', '\\', '/'
            }
        }
        return false;
    }

    // A container's items up to its closing bracket; members have a name and ':'.
    bool Items(char close, bool members, int depth) {
        // Called with m_pos on the opening bracket.
        ++m_pos;
        while (true) {
            if (!SkipSpace())
                return false;
            // Checked before each item, which lets both an empty container and a trailing comma
            // through.
            if (At(close)) {
                ++m_pos;
                return true;
            }
            if (members) {
                if (!String(nullptr) || !SkipSpace() || !At(':'))
                    return false;
                ++m_pos;
                if (!SkipSpace())
                    return false;
            }
            if (!Value(depth + 1) || !SkipSpace())
                return false;
            if (At(',')) {
                ++m_pos;
            } else if (!At(close)) {
                // Two items with no comma between them end the scan.
                return false;
            }
        }
    }

    // Starts on the first byte of the value and leaves m_pos just past its last. Items and Value
    // call each other, with depth one higher for each nested container, so the limit also bounds
    // the recursion.
    bool Value(int depth) {
        if (depth > kMaxDepth || m_pos >= m_text.size())
            return false;
        char c = m_text[m_pos];
        if (c == '{')
            return Items('}', true, depth);
        if (c == '[')
            return Items(']', false, depth);
        if (c == '"')
            return String(nullptr);
        // A number or a literal: up to the next delimiter.
        std::size_t begin = m_pos;
        while (m_pos < m_text.size()) {
            char d = m_text[m_pos];
            if (IsSpace(d) || d == ',' || d == ']' || d == '}' || d == '/')
                break;
            ++m_pos;
        }
        // False when nothing was taken, as for the missing value in "a": ,
        return m_pos > begin;
    }

    // A view, so the text has to outlive the scanner.
    std::string_view m_text;
    std::size_t m_pos = 0;
};

std::string Quoted(const std::string &value) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The indents and newline count only when multiLine is set, the separator only when it is not. The
// defaults give a one-line array.
struct ArrayStyle {
    bool multiLine = false;
    std::string itemIndent;
    std::string closeIndent;
    std::string newline = "\n";
    std::string separator = ", "; // between items on one line
};

// The text begins with '[' and carries no indent of its own, since it goes right after a colon. An
// empty list is "[]" in either style.
std::string RenderArray(const std::vector<std::string> &values, const ArrayStyle &style) {
    std::string out = "[";
    if (values.empty())
        return out + "]";
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The comma ends the line of the item before it, so none is left after the last item.
        if (style.multiLine)
            out += (i == 0 ? "" : ",") + style.newline + style.itemIndent;
        else if (i > 0)
            out += style.separator;
        out += Quoted(values[i]);
    }
    if (style.multiLine)
        out += style.newline + style.closeIndent;
    return out + "]";
}

// The blanks before pos on its line, when nothing else stands there.
std::optional<std::string> LineIndent(std::string_view text, std::size_t pos) {
    // Keeps pos - 1 below from wrapping round.
    if (pos == 0)
        return std::nullopt;
    auto nl = text.rfind('\n', pos - 1);
    if (nl == std::string_view::npos)
        return std::nullopt; // the first line holds the '{'
    std::string_view prefix = text.substr(nl + 1, pos - nl - 1);
    for (char c : prefix)
        if (!IsBlank(c))
            return std::nullopt;
    return std::string(prefix);
}

// The first line break decides for the whole text; a text without one gets "\n".
std::string NewlineOf(std::string_view text) {
    auto nl = text.find('\n');
    return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

// Between a member's name and its value: kept when it is a plain ':' with blanks.
std::string ColonText(std::string_view text, const MemberSpan &member) {
    // For "a" : 1 this is " : ". A comment or line break in between gives ": " instead, so that a
    // new member does not copy it.
    std::string_view between = text.substr(member.keyEnd, member.valueBegin - member.keyEnd);
    for (char c : between)
        if (c != ':' && !IsBlank(c))
            return ": ";
    return std::string(between);
}

// One indentation step: a member's own indent is one step deep in the top object.
std::string StepOf(const std::string &memberIndent) {
    // A member indented by two blanks gets items at four. One with no indent says nothing about
    // the step, hence the default.
    return memberIndent.empty() ? std::string(kDefaultIndent) : memberIndent;
}

// The old value goes as a whole, including comments inside its brackets; what stands before
// valueBegin and from valueEnd on is copied unchanged.
std::string ReplaceArray(std::string_view text, const MemberSpan &member,
                         const std::vector<std::string> &values) {
    std::string_view old = text.substr(member.valueBegin, member.valueEnd - member.valueBegin);
    auto memberIndent = LineIndent(text, member.keyBegin);
    ArrayStyle style;
    style.newline = NewlineOf(text);
    bool oldMultiLine = old.find('\n') != std::string_view::npos;
    // A member on a line of its own gets one item per line even if its old array stood on one
    // line: with "AllowedOrigins" indented by four blanks, items go at eight and the ']' at four.
    style.multiLine = oldMultiLine || memberIndent.has_value();
    std::string indent = memberIndent.value_or("");
    style.itemIndent = indent + StepOf(indent);
    style.closeIndent = indent;
    // The scan refuses an empty value, so front() has a character to read.
    if (oldMultiLine && old.front() == '[') {
        // Keep the indents the old array had on its own lines.
        auto first = old.find_first_not_of(" \t\r\n", 1);
        // An old array with nothing in it has no item indent to keep, and the computed one stands.
        // The same holds when the first item shares its line with the '['.
        if (first != std::string_view::npos && old[first] != ']') {
            if (auto itemIndent = LineIndent(text, member.valueBegin + first))
                style.itemIndent = *itemIndent;
        }
        // valueEnd is past the value, so valueEnd - 1 is the ']'.
        if (auto closeIndent = LineIndent(text, member.valueEnd - 1))
            style.closeIndent = *closeIndent;
    }
    // A file written tightly, as "a":["x","y"], stays tight.
    if (ColonText(text, member).find(' ') == std::string::npos)
        style.separator = ",";
    std::string out(text.substr(0, member.valueBegin));
    out += RenderArray(values, style);
    out += text.substr(member.valueEnd);
    return out;
}

std::string AddMember(std::string_view text, const ObjectSpan &object, std::string_view name,
                      const std::vector<std::string> &values) {
    ArrayStyle style;
    style.newline = NewlineOf(text);
    std::string key = Quoted(std::string(name));
    if (object.members.empty()) {
        // The member goes right after the '{', so that whatever the object holds (comments,
        // a commented-out member) stays, after it.
        std::string_view inner = text.substr(object.open + 1, object.close - object.open - 1);
        std::string body;
        // {} becomes {"AllowedOrigins": ["x"]}, while an object whose braces stand on different
        // lines gets the member on a line of its own, one default step in.
        if (inner.find_first_of("\r\n") != std::string_view::npos) {
            style.multiLine = true;
            std::string indent(kDefaultIndent);
            style.itemIndent = indent + indent;
            style.closeIndent = indent;
            body = style.newline + indent + key + ": " + RenderArray(values, style);
        } else {
            body = key + ": " + RenderArray(values, style);
        }
        return std::string(text.substr(0, object.open + 1)) + body +
               std::string(text.substr(object.open + 1));
    }
    const MemberSpan &last = object.members.back();
    std::string colon = ColonText(text, last);
    bool hasComma = last.comma != std::string_view::npos;
    // The insertion point is right behind the value or its comma, ahead of a comment that may
    // follow on the line; a comma added after a // comment would be swallowed by it. A trailing
    // comma already there serves as the separator: {"a": 1,} becomes {"a": 1, "M": ["x"]}.
    std::size_t at = hasComma ? last.comma + 1 : last.valueEnd;
    std::string insert = hasComma ? "" : ",";
    // When the last member has a line to itself, the new one gets its own line at the same indent.
    if (auto indent = LineIndent(text, last.keyBegin)) {
        style.multiLine = true;
        style.itemIndent = *indent + StepOf(*indent);
        style.closeIndent = *indent;
        insert += style.newline + *indent;
    } else {
        // On one line: the gap members already have between them, else one blank.
        std::string gap = " ";
        // For {"a":1,  "b":2} the gap is the two blanks before "b". A gap that holds a comment is
        // not copied.
        if (object.members.size() >= 2) {
            const MemberSpan &before = object.members[object.members.size() - 2];
            if (before.comma != std::string_view::npos) {
                std::string_view between =
                    text.substr(before.comma + 1, last.keyBegin - before.comma - 1);
                bool blanks = true;
                for (char c : between)
                    blanks = blanks && IsBlank(c);
                if (blanks)
                    gap = std::string(between);
            }
        } else if (colon.find(' ') == std::string::npos) {
            // A single member shows no gap, so its colon decides: {"a":1} becomes
            // {"a":1,"M":["x"]}.
            gap.clear();
        }
        if (colon.find(' ') == std::string::npos)
            style.separator = ",";
        insert += gap;
    }
    insert += key + colon + RenderArray(values, style);
    return std::string(text.substr(0, at)) + insert + std::string(text.substr(at));
}

} // namespace

// Works on text alone and returns the whole edited text. Neither the syntax nor the type of the
// old value is fully checked here, so the caller has to have the text accepted by the host's
// reader first.
std::optional<MemberEdit> SetStringArrayMember(std::string_view text, std::string_view member,
                                               const std::vector<std::string> &values,
                                               std::string &error) {
    ObjectSpan object;
    Scanner scanner(text);
    if (!scanner.TopObject(object, error))
        return std::nullopt;
    // Points into object.members, which must not change until the splice is done.
    const MemberSpan *found = nullptr;
    for (const MemberSpan &span : object.members) {
        if (span.key != member)
            continue;
        // The reader takes the last of two; which one the operator means is a guess.
        if (found) {
            error = "\"" + std::string(member) + "\" stands in it twice; remove one";
            return std::nullopt;
        }
        found = &span;
    }
    MemberEdit edit;
    if (found) {
        edit.text = ReplaceArray(text, *found, values);
    } else {
        edit.text = AddMember(text, object, member, values);
        edit.added = true;
    }
    return edit;
}

// The default style puts it all on one line, as {"AllowedOrigins": ["a", "b"]}, ended by a line
// break.
std::string NewObjectWithMember(std::string_view member, const std::vector<std::string> &values) {
    return "{" + Quoted(std::string(member)) + ": " + RenderArray(values, ArrayStyle{}) + "}\n";
}

} // namespace ovkctl
