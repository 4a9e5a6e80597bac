// The reference for reading a flat request body: one pass that cuts it into key and
// value views, with nothing copied. What any reader of such a body has to do at least.
#ifndef OVK_BENCH_REFERENCE_SCAN_H
#define OVK_BENCH_REFERENCE_SCAN_H

#include <cstddef>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace ovk::bench {

using ViewPairs = std::vector<std::pair<std::string_view, std::string_view>>;

// Calls take(key, value) for every "key":"value" pair of b, in order, with views into b.
template <typename Take> inline void ForEachViewPair(std::string_view b, Take &&take) {
    std::size_t i = 0;
    while (true) {
        std::size_t k0 = b.find('"', i);
        if (k0 == std::string_view::npos)
            break;
        std::size_t k1 = b.find('"', k0 + 1);
        std::size_t v0 = b.find('"', k1 + 1);
        std::size_t v1 = b.find('"', v0 + 1);
        if (v1 == std::string_view::npos)
            break;
        take(b.substr(k0 + 1, k1 - k0 - 1), b.substr(v0 + 1, v1 - v0 - 1));
        i = v1 + 1;
    }
}

// Appends every pair of b to out (cleared first); returns the count.
inline std::size_t ReferenceScan(std::string_view b, ViewPairs &out) {
    out.clear();
    ForEachViewPair(b, [&](std::string_view k, std::string_view v) { out.emplace_back(k, v); });
    return out.size();
}

// The same scan into an ordered map of views, built afresh: the least a reader pays
// when its result must be a map with lookup by key.
inline std::map<std::string_view, std::string_view> ReferenceScanToMap(std::string_view b) {
    std::map<std::string_view, std::string_view> out;
    ForEachViewPair(b, [&](std::string_view k, std::string_view v) { out[k] = v; });
    return out;
}

inline std::string_view FindView(const ViewPairs &pairs, std::string_view key) {
    for (const auto &[k, v] : pairs)
        if (k == key)
            return v;
    return {};
}

} // namespace ovk::bench

#endif
