// Parameter maps and the text conventions every operation shares.
#ifndef OVK_COMMON_PARAM_MAP_H
#define OVK_COMMON_PARAM_MAP_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovk {

// Text key to text value, keys unique and ordered by plain byte comparison, with the
// part of std::map's interface the operations use. The entries sit in one sorted
// vector: a request's maps hold a handful of entries, which a vector keeps in one
// allocation where a tree needs one per entry. Unlike std::map, inserting a key
// moves the entries after it: iterators and references into the map are good only
// until the next insertion.
// compat: byte order puts "API" before "alive" and "fnRetCode" before "pluginRetCode";
// callers compare whole bodies as text
class ParamMap {
public:
    using key_type = std::string;
    using mapped_type = std::string;
    using value_type = std::pair<std::string, std::string>;
    using size_type = std::size_t;
    using container_type = std::vector<value_type>;
    using iterator = container_type::iterator;
    using const_iterator = container_type::const_iterator;

    // Room reserved when the first key arrives: more than most maps ever hold.
    static constexpr std::size_t kInitialEntries = 8;

    ParamMap() = default;
    // As std::map: of equal keys in the list, the first one stays.
    ParamMap(std::initializer_list<value_type> entries);

    iterator begin() { return m_entries.begin(); }
    iterator end() { return m_entries.end(); }
    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }
    const_iterator cbegin() const { return m_entries.cbegin(); }
    const_iterator cend() const { return m_entries.cend(); }
    bool empty() const { return m_entries.empty(); }
    size_type size() const { return m_entries.size(); }

    // The inserting lookup: a missing key is inserted with an empty value.
    mapped_type &operator[](std::string &&key) { return Insert(key, &key); }
    mapped_type &operator[](const std::string &key) { return Insert(key, nullptr); }
    mapped_type &operator[](const char *key) { return Insert(key, nullptr); }

    // Throws std::out_of_range for a missing key.
    mapped_type &at(std::string_view key);
    const mapped_type &at(std::string_view key) const;

    iterator find(std::string_view key);
    const_iterator find(std::string_view key) const;
    size_type count(std::string_view key) const { return find(key) == end() ? 0 : 1; }

    size_type erase(std::string_view key);
    iterator erase(const_iterator at) { return m_entries.erase(at); }
    void clear() { m_entries.clear(); }

    friend bool operator==(const ParamMap &a, const ParamMap &b) {
        return a.m_entries == b.m_entries;
    }
    friend bool operator!=(const ParamMap &a, const ParamMap &b) { return !(a == b); }

    // Bulk filling for the parsers: pairs are collected as views of the text being
    // parsed, in reading order, and copied into the map in key order once, a later
    // pair with the same key replacing an earlier one; a parse thus copies each key and
    // value once and stays n log n however the keys come. The text must outlive
    // Finish().
    class Builder {
    public:
        using View = std::pair<std::string_view, std::string_view>;
        void Add(std::string_view key, std::string_view value);
        ParamMap Finish();

    private:
        // A body's few pairs stay here; more spill into m_spill.
        static constexpr std::size_t kInlinePairs = 16;
        View m_inline[kInlinePairs];
        std::vector<View> m_spill;
        std::size_t m_count = 0;
    };

private:
    iterator LowerBound(std::string_view key);
    const_iterator LowerBound(std::string_view key) const;
    // The entry for key, inserted when missing; its key text is moved from owned when
    // there is one.
    mapped_type &Insert(std::string_view key, std::string *owned);

    container_type m_entries;
};

// "%Lg": six significant digits, exponent form from 1000000 up.
std::string NumberText(long double value);
// Engine results and other 32-bit values by the "%Lg" rule.
std::string NumberText(uint32_t value);
std::string NumberText(int32_t value);
// "%I64d": all digits of a signed 64-bit integer.
std::string Int64Text(int64_t value);

// strtol with base 10, saturated at the signed 32-bit limits: leading white space and
// a sign accepted, stops at the first non-digit, no digits give 0.
int32_t ToLong32(const std::string &text);

// Parsing a body can only grow what it stores by the size of the body for each stored
// pair; past this total the parse counts as memory exhaustion.
inline constexpr std::size_t kMaxParsedParamBytes = 64u << 20;

// The flat-body reader; throws std::out_of_range("invalid string position") where
// the body's shape leaves it no text to read.
ParamMap ParseBodyParams(const char *body, std::size_t length);
inline ParamMap ParseBodyParams(std::string_view body) {
    return ParseBodyParams(body.data(), body.size());
}

// compat: the text an out-of-range position reports, as pages get it in "msg" and log
// readers match it
inline constexpr const char *kInvalidStringPosition = "invalid string position";

} // namespace ovk

#endif
