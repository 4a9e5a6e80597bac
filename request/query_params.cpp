#include "request/query_params.h"

#include "common/text_scan.h"
#include "rules/origin_directory.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace ovk {
namespace {

// The &-token of a text: skip any '&' at its start, then up to the next '&'.
std::string_view AmpToken(std::string_view v, std::string_view text, std::size_t base,
                          ForwardFinder &amp) {
    return FirstToken(v, '&', text, base, amp);
}

} // namespace

ParamMap ParseQueryParams(const char *url) {
    std::string_view u(url ? url : "");
    if (u.empty())
        return ParamMap();
    std::size_t prefixAt = u.find(kDataQueryPrefix);
    if (prefixAt == std::string_view::npos)
        return ParamMap(); // no query text to read: an invalid request
    // A later pair with the same key replaces an earlier one.
    ParamMap::Builder params;
    std::size_t qAt = prefixAt + std::strlen(kDataQueryPrefix);

    ForwardFinder amp(u, '&'), equals(u, '=');

    std::size_t eq = equals.From(qAt);
    if (eq != std::string_view::npos) {
        std::string_view key = u.substr(qAt, eq - qAt);
        std::string_view value = AmpToken(u.substr(eq + 1), u, eq + 1, amp);
        params.Add(key, value);
    }

    // compat: later pairs are read from the whole URL: "&flag&x=1" stores flag=1
    std::size_t a = amp.From(0);
    if (a == std::string_view::npos)
        return params.Finish();
    // Positions below are kept in the whole URL; T is the URL from its first '&'.
    std::size_t cursor = a;
    std::size_t stored = 0;
    for (;;) {
        std::size_t found = amp.From(cursor);
        if (found == std::string_view::npos)
            break;
        std::size_t eqAt = equals.From(found);
        if (eqAt == std::string_view::npos)
            break; // no later pair can hold one
        std::size_t e = eqAt - found;
        std::string_view key = AmpToken(u.substr(found, e), u, found, amp);
        // The token of the key part cannot reach past the '='.
        if (key.data() + key.size() > u.data() + eqAt)
            key = key.substr(0, static_cast<std::size_t>(u.data() + eqAt - key.data()));
        std::string_view value;
        if (eqAt + 1 < u.size())
            value = AmpToken(u.substr(eqAt + 1), u, eqAt + 1, amp);
        stored += key.size() + value.size();
        if (stored > kMaxParsedParamBytes)
            throw std::bad_alloc();
        params.Add(key, value);
        cursor = found + e + value.size();
    }
    return params.Finish();
}

bool ExtractOrigin(const char *headers, char *origin) {
    std::memset(origin, 0, kOriginBytes);
    std::string_view h(headers ? headers : "");
    std::size_t at = h.find("Origin:");
    if (at == std::string_view::npos)
        return false;
    // The host writes the Origin line last, followed only by an "x-jwstoken:" line, so
    // the value is the rest of that line: neither the token line nor a line end can
    // become part of the name.
    std::string_view value = h.substr(at + 7);
    value = value.substr(0, value.find_first_of("\r\n"));
    const std::size_t first = value.find_first_not_of(" \t");
    value = first == std::string_view::npos ? std::string_view() : value.substr(first);
    value = value.substr(0, value.find_last_not_of(" \t") + 1);
    // Escaping never shortens a text by more than the two bytes of "://", so a longer
    // value cannot fit whatever it holds.
    std::string name;
    if (!value.empty() && value.size() < kOriginBytes + 2)
        name = rules::OriginDirectoryName(value);
    if (name.empty() || name.size() >= kOriginBytes)
        name = kUnusableOrigin;
    std::memcpy(origin, name.data(), name.size());
    return true;
}

} // namespace ovk
