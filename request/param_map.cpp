#include "request/param_map.h"

#include "request/text_scan.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace ovk {

std::string NumberText(long double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%Lg", value);
    return buf;
}

namespace {
// Below this magnitude "%Lg" writes an integer as its plain digits, which is what the
// integer conversion writes too, at a fraction of the cost of formatting a long double.
constexpr uint32_t kPlainDigitsLimit = 1000000;
} // namespace

std::string NumberText(uint32_t value) {
    if (value < kPlainDigitsLimit)
        return std::to_string(value);
    return NumberText(static_cast<long double>(value));
}

std::string NumberText(int32_t value) {
    if (value > -static_cast<int32_t>(kPlainDigitsLimit) &&
        value < static_cast<int32_t>(kPlainDigitsLimit))
        return std::to_string(value);
    return NumberText(static_cast<long double>(value));
}

std::string Int64Text(int64_t value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRId64, value);
    return buf;
}

int32_t ToLong32(const std::string &text) {
    errno = 0;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

ParamMap ParseBodyParams(const char *body, std::size_t length) {
    ParamMap params;
    std::string_view b(body ? body : "", body ? length : 0);
    if (b.empty())
        return params;

    std::size_t open = b.find('{');
    std::size_t start = open == std::string_view::npos ? 1 : open + 2;
    if (start > b.size())
        throw std::out_of_range(kInvalidStringPosition);
    std::string_view r = b.substr(start);

    ForwardFinder colon(r, ':'), comma(r, ','), brace(r, '}');
    std::string_view w; // the value text carried from pair to pair
    std::size_t stored = 0;
    std::size_t c = 0;
    while (c < r.size()) {
        std::size_t colonAt = colon.From(c);
        if (colonAt == std::string_view::npos) {
            c += w.size() + 2;
            continue;
        }
        std::size_t k = colonAt - c;
        std::string_view s = r.substr(c);
        // The character before ':' (normally the key's closing quote) is dropped; a
        // ':' in first place takes the whole rest as the key.
        std::string_view key = k == 0 ? s : s.substr(0, k - 1);
        if (!key.empty() && key.front() == '"')
            key.remove_prefix(1);
        if (k + 2 > s.size())
            throw std::out_of_range(kInvalidStringPosition);
        std::string_view v = s.substr(k + 2);
        if (v.empty()) {
            w = std::string_view();
        } else {
            std::size_t commaAt = comma.From(c);
            std::size_t braceAt = brace.From(c);
            if (commaAt != std::string_view::npos && commaAt > c) {
                w = FirstToken(v, ',', r, c + k + 2, comma);
            } else if (braceAt != std::string_view::npos && braceAt > c) {
                w = FirstToken(v, '}', r, c + k + 2, brace);
            }
        }
        std::string_view value = w.empty() ? w : w.substr(0, w.size() - 1);
        stored += key.size() + value.size();
        if (stored > kMaxParsedParamBytes)
            throw std::bad_alloc();
        // A later pair replaces an earlier one. Bodies mostly list their keys in order,
        // so the end is tried first as the place of a new key.
        params.insert_or_assign(params.end(), std::string(key), value);
        c += k + 3 + w.size();
    }
    return params;
}

} // namespace ovk
