#include "request/query_params.h"

#include "request/text_scan.h"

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

void EraseFirst(std::string &s, std::string_view what) {
    std::size_t at = s.find(what);
    if (at != std::string::npos)
        s.erase(at, what.size());
}

void ReplaceFirst(std::string &s, std::string_view what, std::string_view with) {
    std::size_t at = s.find(what);
    if (at != std::string::npos)
        s.replace(at, what.size(), with);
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
    std::string_view q = u.substr(qAt);

    ForwardFinder amp(u, '&'), equals(u, '=');

    std::size_t eq = equals.From(qAt);
    if (eq != std::string_view::npos) {
        std::string_view key = u.substr(qAt, eq - qAt);
        std::string_view value = AmpToken(u.substr(eq + 1), u, eq + 1, amp);
        params.Add(key, value);
    }
    (void)q;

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

void ExtractOrigin(const char *headers, char *origin) {
    std::memset(origin, 0, kOriginBytes);
    std::string_view h(headers ? headers : "");
    std::size_t at = h.find("Origin:");
    if (at == std::string_view::npos)
        return;
    std::string_view x = h.substr(at + 7);
    std::size_t s1 = x.find(' ');
    std::size_t start = s1 == std::string_view::npos ? 0 : s1 + 1;
    std::size_t s2 = x.find(' ', start);
    // The length runs to the second blank's index less one, which for the usual
    // "Origin: value" layout is the text between the first two blanks.
    std::size_t length = s2 == std::string_view::npos ? std::string_view::npos : s2 - 1;
    std::string o(x.substr(start, length));
    EraseFirst(o, "x-jwstoken:");
    ReplaceFirst(o, "http://", "http_");
    ReplaceFirst(o, "https://", "https_");
    ReplaceFirst(o, ":", "_");
    EraseFirst(o, "\r");
    EraseFirst(o, "\n");
    if (o.size() >= kOriginBytes)
        return;
    std::memcpy(origin, o.data(), o.size());
}

} // namespace ovk
