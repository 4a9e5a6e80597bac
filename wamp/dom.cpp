#include "wamp/dom.h"

#include "common/hex_digit.h"
#include "platform/c_locale.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace {

[[noreturn]] void ThrowText(const char *text) {
    throw std::runtime_error(text);
}

[[noreturn]] void ThrowCast(DomType type, const char *suffix) {
    throw std::runtime_error(std::string("Invalid Cast: ") + TypeName(type) + suffix);
}

bool KeyLess(const std::pair<DomRef, DomRef> &a, const std::pair<DomRef, DomRef> &b) {
    return std::less<const IDomReaderObject *>()(a.first.get(), b.first.get());
}

inline bool IsDomSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

const char *TypeName(DomType type) {
    switch (type) {
    case NullType:
        return "NullType";
    case BoolType:
        return "BoolType";
    case FloatType:
        return "FloatType";
    case IntegerType:
        return "IntegerType";
    case StringType:
        return "StringType";
    case BinaryType:
        return "BinaryType";
    case ArrayType:
        return "ArrayType";
    case MapType:
        return "MapType";
    }
    return "Unknown Type";
}

const char *ParseException::what() const noexcept {
    return "ParseException";
}

// ---------------------------------------------------------------------------
// Reading

// Defined here rather than defaulted in the class: a user-provided constructor
// keeps make_shared from zero-filling the whole node before the member
// initializers run, which the parser pays for on every node.
JsonObject::JsonObject() = default;
JsonObject::~JsonObject() = default;

DomType JsonObject::GetType() const {
    return m_type;
}
bool JsonObject::IsBool() const {
    return GetType() == BoolType;
}
bool JsonObject::IsInteger() const {
    return GetType() == IntegerType;
}
bool JsonObject::IsFloat() const {
    return GetType() == FloatType;
}
bool JsonObject::IsString() const {
    return GetType() == StringType;
}
bool JsonObject::IsBinary() const {
    return GetType() == BinaryType;
}
bool JsonObject::IsArray() const {
    return GetType() == ArrayType;
}
bool JsonObject::IsMap() const {
    return GetType() == MapType;
}
bool JsonObject::IsNull() const {
    return GetType() == NullType;
}
bool JsonObject::IsValid() const {
    return true;
}

bool JsonObject::GetBool() const {
    if (m_type != BoolType)
        ThrowCast(m_type, " to Bool");
    return m_bool;
}

double JsonObject::GetFloat() const {
    if (m_type != FloatType)
        ThrowCast(m_type, " to Float");
    return m_number;
}

int64_t JsonObject::GetInt() const {
    if (m_type != IntegerType)
        ThrowCast(m_type, " to Int");
    // Range test before the cast: out-of-range (and NaN) conversion is undefined.
    // -2^63 is exact as a double; 2^63 is the first value that does not fit.
    if (!(m_number >= -0x1p63 && m_number < 0x1p63))
        return INT64_MIN;
    return static_cast<int64_t>(m_number);
}

std::string JsonObject::GetString() const {
    if (m_type != StringType)
        ThrowCast(m_type, " to String");
    return m_string;
}

void JsonObject::GetBinary() const {
    ThrowText("Not Implemented");
}

DomRef JsonObject::FindByKey(const std::string &key) const {
    for (const Entry &entry : m_entries) {
        const IDomReaderObject *node = entry.first.get();
        if (node == nullptr || node->GetType() != StringType)
            throw ParseException();
        // Every node the model makes is a JsonObject; compare in place then,
        // instead of copying each key out through GetString.
        if (auto *json = dynamic_cast<const JsonObject *>(node)) {
            if (json->m_string == key)
                return entry.second;
        } else if (node->GetString() == key) {
            return entry.second;
        }
    }
    throw ParseException();
}

DomRef JsonObject::GetMapItem(std::string key) const {
    return FindByKey(key);
}
DomRef JsonObject::ItemByKey(std::string key) const {
    return FindByKey(key);
}

DomRef JsonObject::GetArrayItem(uint64_t index) const {
    if (index >= m_items.size())
        ThrowText("Out of Bounds");
    return m_items[index];
}

DomRef JsonObject::ItemAt(uint64_t index) const {
    return JsonObject::GetArrayItem(index);
}

uint64_t JsonObject::Size() const {
    switch (m_type) {
    case NullType:
        return 0;
    case BoolType:
    case FloatType:
    case IntegerType:
    case StringType:
    case BinaryType:
        return 1;
    case ArrayType:
        return m_items.size();
    case MapType:
        return m_entries.size();
    }
    return 0;
}

std::vector<DomRef> JsonObject::GetKeys() const {
    if (m_type != MapType)
        ThrowText("Invalid Type");
    std::vector<DomRef> keys;
    keys.reserve(m_entries.size());
    for (const Entry &entry : m_entries)
        keys.push_back(entry.first);
    return keys;
}

// ---------------------------------------------------------------------------
// Writing
//
// The forms the system writes are fixed: "[ ", ", ", "] ", "{ } ", a string
// between quotes unescaped and followed by a blank, an integer with nothing
// after it. The rest is ours to choose, and stays valid JSON:
// - a float is its shortest text that reads back to the same double, with
//   ".0" added before any exponent when it has no '.', so it parses back as a
//   float ("2.0", "1.0e+20"); "null" when it is not finite;
// - a map with entries is "{ " key ": " value ", " ... "} ", so a round trip
//   keeps them; an entry whose key is not a string node is left out.

std::string JsonObject::ToText() const {
    std::string out;
    WriteTo(out);
    return out;
}

namespace {

void WriteItem(const DomRef &node, std::string &out) {
    if (node)
        out += node->ToText();
    else
        out += "null ";
}

void WriteFloat(double value, std::string &out) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[40];
    const auto res = std::to_chars(buf, buf + sizeof buf, value); // shortest that reads back
    const char *begin = buf;
    const char *end = res.ptr;
    const char *exp = std::find(begin, end, 'e');
    out.append(begin, exp);
    if (std::find(begin, exp, '.') == exp)
        out += ".0";
    out.append(exp, end);
}

} // namespace

void JsonObject::WriteTo(std::string &out) const {
    switch (m_type) {
    case BoolType:
        out += m_bool ? "true " : "false ";
        break;
    case ArrayType: {
        out += "[ ";
        bool first = true;
        for (const DomRef &item : m_items) {
            if (!first)
                out += ", ";
            first = false;
            WriteItem(item, out);
        }
        out += "] ";
        break;
    }
    case MapType: {
        out += "{ ";
        bool first = true;
        for (const Entry &entry : m_entries) {
            if (!entry.first || entry.first->GetType() != StringType)
                continue;
            if (!first)
                out += ", ";
            first = false;
            WriteItem(entry.first, out);
            out += ": ";
            WriteItem(entry.second, out);
        }
        out += "} ";
        break;
    }
    case StringType:
        out += '"';
        // compat: written unescaped; only the fixed reply texts pass through here
        out += m_string;
        out += "\" ";
        break;
    case IntegerType: {
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(GetInt()));
        out.append(buf, res.ptr);
        break;
    }
    case FloatType:
        WriteFloat(m_number, out);
        break;
    case NullType:
        out += "null ";
        break;
    case BinaryType:
        break;
    }
}

// ---------------------------------------------------------------------------
// Building

void JsonObject::SetBool(bool value) {
    Clear();
    m_type = BoolType;
    m_bool = value;
}

void JsonObject::SetInt64(int64_t value) {
    Clear();
    m_type = IntegerType;
    m_number = static_cast<double>(value);
}

void JsonObject::SetUInt64(uint64_t value) {
    // compat: converted as a signed value, as the system's writers expect
    SetInt64(static_cast<int64_t>(value));
}

void JsonObject::SetFloat(float value) {
    SetDouble(static_cast<double>(value)); // virtual, as the interface says
}

void JsonObject::SetDouble(double value) {
    Clear();
    m_type = FloatType;
    m_number = value;
}

void JsonObject::SetString(const char *text) {
    Clear();
    m_type = StringType;
    if (text != nullptr)
        m_string = text;
}

void JsonObject::SetBinary(const std::vector<uint8_t> &) {
    Clear();
    m_type = BinaryType;
    // compat: with '!', unlike GetBinary's text; tests match both
    ThrowText("Not Implemented!");
}

void JsonObject::SetArray() {
    Clear();
    m_type = ArrayType;
}

void JsonObject::SetMap() {
    Clear();
    m_type = MapType;
}

void JsonObject::Clear() {
    m_type = NullType;
    m_bool = false;
    m_number = 0.0;
    m_source.reset();
    m_text = nullptr;
    m_start = 0;
    m_length = 0;
    m_end = 0;
    m_string.clear();
    m_items.clear();
    m_entries.clear();
}

void JsonObject::Append(DomRef item) {
    m_items.push_back(std::move(item));
}

void JsonObject::Insert(DomRef key, DomRef value) {
    Entry entry(std::move(key), std::move(value));
    auto pos = std::lower_bound(m_entries.begin(), m_entries.end(), entry, KeyLess);
    if (pos != m_entries.end() && pos->first.get() == entry.first.get())
        return;
    m_entries.insert(pos, std::move(entry));
}

DomRef JsonObject::CreateObject() const {
    return std::make_shared<JsonObject>();
}

// ---------------------------------------------------------------------------
// Parsing
//
// Works on offsets into the caller's buffer; strings are appended to the node
// in runs between escapes, nothing else is copied.

// Items reserved for each array parsed.
constexpr std::size_t kArrayItemsReserved = 8;

class JsonParser {
public:
    JsonParser(const char *text, size_t length)
        // An aliasing shared_ptr without an owner: it points at the text, owns
        // nothing, and copying it into every node costs no atomic count.
        : m_source(std::shared_ptr<const char>(), text), m_text(text),
          m_bytes(reinterpret_cast<const unsigned char *>(text)), m_length(length) {}

    // The root value and nothing after it but whitespace.
    std::shared_ptr<JsonObject> ParseDocument() {
        std::shared_ptr<JsonObject> root = ParseValue(0, 0);
        if (SkipSpace(root->m_end + 1) != m_length)
            throw ParseException();
        return root;
    }

    std::shared_ptr<JsonObject> ParseValue(uint64_t p, unsigned depth);

    uint64_t SkipSpace(uint64_t p) const {
        while (p < m_length && IsDomSpace(m_bytes[p]))
            ++p;
        return p;
    }

    // Skips whitespace and insists that something follows.
    uint64_t SkipSpaceToMore(uint64_t p) const {
        p = SkipSpace(p);
        if (p >= m_length)
            throw ParseException();
        return p;
    }

private:
    void ParseNumber(JsonObject &node, uint64_t p);
    void ParseString(JsonObject &node, uint64_t p);
    void ParseArray(JsonObject &node, uint64_t p, unsigned depth);
    void ParseMap(JsonObject &node, uint64_t p, unsigned depth);

    std::shared_ptr<const char> m_source;
    const char *m_text;
    const unsigned char *m_bytes;
    uint64_t m_length;
};

std::shared_ptr<JsonObject> JsonParser::ParseValue(uint64_t start, unsigned depth) {
    uint64_t p = SkipSpaceToMore(start);
    auto node = std::make_shared<JsonObject>();
    node->m_source = m_source;
    node->m_text = m_text;
    node->m_start = start;
    node->m_length = m_length;

    const unsigned char c = m_bytes[p];
    switch (c) {
    case '"':
        ParseString(*node, p);
        break;
    case '[':
        ParseArray(*node, p, depth);
        break;
    case '{':
        ParseMap(*node, p, depth);
        break;
    case 't':
        if (p + 3 >= m_length || std::memcmp(m_text + p + 1, "rue", 3) != 0)
            throw ParseException();
        node->m_type = BoolType;
        node->m_bool = true;
        node->m_end = p + 3;
        break;
    case 'f':
        if (p + 4 >= m_length || std::memcmp(m_text + p + 1, "alse", 4) != 0)
            throw ParseException();
        node->m_type = BoolType;
        node->m_bool = false;
        node->m_end = p + 4;
        break;
    case 'n':
        if (p + 3 >= m_length || std::memcmp(m_text + p + 1, "ull", 3) != 0)
            throw ParseException();
        node->m_type = NullType;
        node->m_end = p + 3;
        break;
    default:
        if (c == '-' || (c >= '0' && c <= '9')) {
            ParseNumber(*node, p);
            break;
        }
        throw ParseException();
    }
    return node;
}

void JsonParser::ParseNumber(JsonObject &node, uint64_t p) {
    // Plain integers of up to 15 digits are exact in a double, and strtod would
    // consume exactly the digits and give exactly that value; they skip strtod.
    uint64_t q = p;
    bool negative = m_bytes[q] == '-';
    if (negative)
        ++q;
    const uint64_t digitsStart = q;
    uint64_t value = 0;
    while (q < m_length && q - digitsStart < 16 && m_bytes[q] >= '0' && m_bytes[q] <= '9') {
        value = value * 10 + (m_bytes[q] - '0');
        ++q;
    }
    const uint64_t digits = q - digitsStart;
    if (digits >= 1 && digits <= 15) {
        const unsigned char next = q < m_length ? m_bytes[q] : 0;
        if (next != '.' && next != 'e' && next != 'E' && next != 'x' && next != 'X' &&
            !(next >= '0' && next <= '9')) {
            double v = static_cast<double>(value);
            node.m_type = IntegerType;
            node.m_number = negative ? -v : v;
            node.m_end = q - 1;
            return;
        }
    }

    char *stop = nullptr;
    const double v = ovk::platform::StrtodC(m_text + p, &stop);
    const uint64_t n = static_cast<uint64_t>(stop - (m_text + p));
    // Nothing consumed (a lone '-'), or a conversion that ran past the text
    // because the caller's zero byte is missing.
    if (n == 0 || p + n > m_length)
        throw ParseException();
    bool isFloat = false;
    for (uint64_t i = p; i < p + n; ++i) {
        switch (m_bytes[i]) {
        case 'x':
        case 'X':
        case 'i':
        case 'I':
        case 'n':
        case 'N':
            throw ParseException();
        case '.':
            isFloat = true;
            break;
        default:
            break;
        }
    }
    // compat: only a '.' makes a float: 1e3 is an integer, 2.0 a float
    node.m_type = isFloat ? FloatType : IntegerType;
    node.m_number = v;
    node.m_end = p + n - 1;
}

void JsonParser::ParseString(JsonObject &node, uint64_t p) {
    node.m_type = StringType;
    std::string &out = node.m_string;
    uint64_t q = p + 1;
    for (;;) {
        const uint64_t run = q;
        while (q < m_length) {
            const unsigned char c = m_bytes[q];
            if (c == '"' || c == '\\' || c < 0x20)
                break;
            ++q;
        }
        if (q > run)
            out.append(m_text + run, q - run);
        if (q >= m_length)
            throw ParseException(); // no closing quote

        const unsigned char c = m_bytes[q];
        if (c == '"') {
            node.m_end = q;
            return;
        }
        if (c < 0x20)
            throw ParseException();

        // Backslash.
        if (++q >= m_length)
            throw ParseException();
        const unsigned char e = m_bytes[q];
        switch (e) {
        case '"':
        case '\\':
        case '/':
            out += static_cast<char>(e);
            ++q;
            break;
        case 'b':
            out += '\b';
            ++q;
            break;
        case 'f':
            out += '\f';
            ++q;
            break;
        case 'n':
            out += '\n';
            ++q;
            break;
        case 'r':
            out += '\r';
            ++q;
            break;
        case 't':
            out += '\t';
            ++q;
            break;
        case 'u': {
            // Four hex digits, and at least one character after them.
            if (q + 5 >= m_length)
                throw ParseException();
            unsigned unit = 0;
            for (uint64_t i = q + 1; i <= q + 4; ++i) {
                const int h = ovk::HexValue(m_bytes[i]);
                if (h < 0)
                    throw ParseException();
                unit = unit * 16 + static_cast<unsigned>(h);
            }
            // compat: surrogate halves are encoded one by one, three bytes each, never joined
            if (unit <= 0x7F) {
                out += static_cast<char>(unit);
            } else if (unit <= 0x7FF) {
                const char b[2] = {static_cast<char>(0xC0 | (unit >> 6)),
                                   static_cast<char>(0x80 | (unit & 0x3F))};
                out.append(b, 2);
            } else {
                const char b[3] = {static_cast<char>(0xE0 | (unit >> 12)),
                                   static_cast<char>(0x80 | ((unit >> 6) & 0x3F)),
                                   static_cast<char>(0x80 | (unit & 0x3F))};
                out.append(b, 3);
            }
            q += 5;
            break;
        }
        default:
            // compat: an unknown escape drops its backslash; the character is read again as
            // an ordinary one
            break;
        }
    }
}

void JsonParser::ParseArray(JsonObject &node, uint64_t p, unsigned depth) {
    if (depth >= kMaxDomDepth)
        throw ParseException();
    node.m_type = ArrayType;
    uint64_t q = SkipSpaceToMore(p + 1);
    if (m_bytes[q] == ']') {
        node.m_end = q;
        return;
    }
    // WAMP messages have up to seven elements: room for them spares every regrowth.
    node.m_items.reserve(kArrayItemsReserved);
    for (;;) {
        std::shared_ptr<JsonObject> item = ParseValue(q, depth + 1);
        q = SkipSpaceToMore(item->m_end + 1);
        node.m_items.push_back(std::move(item));
        const unsigned char c = m_bytes[q];
        if (c == ',') {
            q = SkipSpaceToMore(q + 1);
        } else if (c == ']') {
            node.m_end = q;
            return;
        } else {
            throw ParseException();
        }
    }
}

void JsonParser::ParseMap(JsonObject &node, uint64_t p, unsigned depth) {
    if (depth >= kMaxDomDepth)
        throw ParseException();
    node.m_type = MapType;
    uint64_t q = SkipSpaceToMore(p + 1);
    if (m_bytes[q] == '}') {
        node.m_end = q;
        return;
    }
    node.m_entries.reserve(4);
    for (;;) {
        std::shared_ptr<JsonObject> key = ParseValue(q, depth + 1);
        if (key->m_type != StringType)
            throw ParseException();
        q = SkipSpaceToMore(key->m_end + 1);
        if (m_bytes[q] != ':')
            throw ParseException();
        q = SkipSpaceToMore(q + 1);
        std::shared_ptr<JsonObject> value = ParseValue(q, depth + 1);
        q = SkipSpaceToMore(value->m_end + 1);
        // compat: duplicate key texts are all kept, as the document tests and seeds expect
        // Every key is a fresh node, so no entry can repeat one: append now and
        // put them in key-address order once, keeping the parse n log n.
        node.m_entries.emplace_back(std::move(key), std::move(value));
        const unsigned char c = m_bytes[q];
        if (c == ',') {
            q = SkipSpaceToMore(q + 1);
        } else if (c == '}') {
            node.m_end = q;
            if (!std::is_sorted(node.m_entries.begin(), node.m_entries.end(), KeyLess))
                std::sort(node.m_entries.begin(), node.m_entries.end(), KeyLess);
            return;
        } else {
            throw ParseException();
        }
    }
}

DomRef ParseJsonDocument(const char *text, size_t length) {
    if (text == nullptr)
        throw ParseException();
    return JsonParser(text, length).ParseDocument();
}
