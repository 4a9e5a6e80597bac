#include "common/param_map.h"

#include "common/text_scan.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace ovk {

namespace {

bool KeyLess(const ParamMap::value_type &entry, std::string_view key) {
    return std::string_view(entry.first) < key;
}

using View = ParamMap::Builder::View;

bool ViewLess(const View &a, const View &b) {
    return a.first < b.first;
}

// Below this many pairs an insertion sort is the quicker stable sort, and it needs no
// buffer of its own.
constexpr std::size_t kInsertionSortMax = 16;

// Puts n pairs in key order and keeps one per key: the first of equal keys when
// keepLast is false, the last otherwise. The sort is stable, so "first" and "last"
// keep their reading order. Returns how many pairs are kept at the front.
std::size_t SortUnique(View *pairs, std::size_t n, bool keepLast) {
    bool ordered = true;
    for (std::size_t i = 1; i < n && ordered; ++i)
        ordered = pairs[i - 1].first < pairs[i].first;
    if (ordered)
        return n; // the usual case: keys already strictly increasing
    if (n <= kInsertionSortMax) {
        for (std::size_t i = 1; i < n; ++i) {
            View moving = pairs[i];
            std::size_t j = i;
            for (; j > 0 && moving.first < pairs[j - 1].first; --j)
                pairs[j] = pairs[j - 1];
            pairs[j] = moving;
        }
    } else {
        std::stable_sort(pairs, pairs + n, ViewLess);
    }
    std::size_t kept = 0;
    for (std::size_t r = 0; r < n; ++r) {
        if (kept > 0 && pairs[kept - 1].first == pairs[r].first) {
            if (keepLast)
                pairs[kept - 1].second = pairs[r].second;
            continue;
        }
        pairs[kept++] = pairs[r];
    }
    return kept;
}

void CopyInto(ParamMap::container_type &entries, const View *pairs, std::size_t n) {
    entries.reserve(std::max(n, ParamMap::kInitialEntries));
    for (std::size_t i = 0; i < n; ++i)
        entries.emplace_back(std::string(pairs[i].first), std::string(pairs[i].second));
}

} // namespace

ParamMap::ParamMap(std::initializer_list<value_type> entries) {
    std::vector<View> views;
    views.reserve(entries.size());
    for (const value_type &entry : entries)
        views.emplace_back(entry.first, entry.second);
    CopyInto(m_entries, views.data(), SortUnique(views.data(), views.size(), false));
}

ParamMap::iterator ParamMap::LowerBound(std::string_view key) {
    return std::lower_bound(m_entries.begin(), m_entries.end(), key, KeyLess);
}

ParamMap::const_iterator ParamMap::LowerBound(std::string_view key) const {
    return std::lower_bound(m_entries.begin(), m_entries.end(), key, KeyLess);
}

ParamMap::mapped_type &ParamMap::Insert(std::string_view key, std::string *owned) {
    iterator at = LowerBound(key);
    if (at != m_entries.end() && at->first == key)
        return at->second;
    if (m_entries.capacity() == 0) {
        // A result map takes a few keys one by one: room for them at once.
        m_entries.reserve(kInitialEntries);
        at = m_entries.end();
    }
    std::string text = owned ? std::move(*owned) : std::string(key);
    return m_entries.emplace(at, std::move(text), std::string())->second;
}

ParamMap::mapped_type &ParamMap::at(std::string_view key) {
    iterator it = find(key);
    if (it == end())
        throw std::out_of_range("ParamMap::at");
    return it->second;
}

const ParamMap::mapped_type &ParamMap::at(std::string_view key) const {
    const_iterator it = find(key);
    if (it == end())
        throw std::out_of_range("ParamMap::at");
    return it->second;
}

ParamMap::iterator ParamMap::find(std::string_view key) {
    iterator at = LowerBound(key);
    return at != m_entries.end() && at->first == key ? at : m_entries.end();
}

ParamMap::const_iterator ParamMap::find(std::string_view key) const {
    const_iterator at = LowerBound(key);
    return at != m_entries.end() && at->first == key ? at : m_entries.end();
}

ParamMap::size_type ParamMap::erase(std::string_view key) {
    iterator it = find(key);
    if (it == end())
        return 0;
    m_entries.erase(it);
    return 1;
}

void ParamMap::Builder::Add(std::string_view key, std::string_view value) {
    if (m_count < kInlinePairs) {
        m_inline[m_count++] = View(key, value);
        return;
    }
    if (m_spill.empty())
        m_spill.assign(m_inline, m_inline + kInlinePairs);
    m_spill.emplace_back(key, value);
    ++m_count;
}

ParamMap ParamMap::Builder::Finish() {
    View *pairs = m_spill.empty() ? m_inline : m_spill.data();
    ParamMap map;
    if (m_count > 0)
        CopyInto(map.m_entries, pairs, SortUnique(pairs, m_count, true));
    m_count = 0;
    m_spill.clear();
    return map;
}

std::string NumberText(long double value) {
    char buf[64];
    // compat: %Lg as pages read it: an engine result of -1 is "4.29497e+09"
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
    // compat: all digits for the handles and ids pages send back as they got them
    std::snprintf(buf, sizeof buf, "%" PRId64, value);
    return buf;
}

int32_t ToLong32(const std::string &text) {
    errno = 0;
    // compat: strtol rules: " 1" and "1x" read 1, "abc" 0, saturated at 32 bits
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

ParamMap ParseBodyParams(const char *body, std::size_t length) {
    ParamMap::Builder params;
    std::string_view b(body ? body : "", body ? length : 0);
    if (b.empty())
        return ParamMap();

    // compat: a positional reader pages write for: quoted values, no ',' '}' '"' inside
    std::size_t open = b.find('{');
    std::size_t start = open == std::string_view::npos ? 1 : open + 2;
    // compat: a body of '{' alone fails with "invalid string position", which pages see as 13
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
        // compat: quotes are skipped by position: an unquoted number loses two characters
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
        params.Add(key, value);
        c += k + 3 + w.size();
    }
    return params.Finish();
}

} // namespace ovk
