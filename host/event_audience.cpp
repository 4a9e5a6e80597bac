#include "host/event_audience.h"

#include <json/value.h>

#include <algorithm>
#include <string>

#include "host/json_text.h"

namespace ovkhost {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// strtol's reading of a decimal: blanks, a sign, digits; nothing readable is 0.
long LeadingNumber(std::string_view text) {
    // "21x" gives 21 and "-21" gives -21, while "x21" gives 0.
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Checked before another digit is added, so value stays at or below 10000009 and fits even
        // a 32-bit long.
        if (value > 1000000)
            return 0; // far beyond any operation number
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

} // namespace

NfcRequest ClassifyNfcRequest(std::string_view target) {
    auto question = target.find('?');
    if (question == std::string_view::npos)
        return NfcRequest::Other;
    std::string_view query = target.substr(question + 1);
    long api = -1;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // A later pair overwrites an earlier one: "API=21&API=22" is Disable, and "API=21&API="
        // reads 0 and is Other.
        if (pair.substr(0, 4) == "API=")
            api = LeadingNumber(pair.substr(4));
    }
    if (api == 21)
        return NfcRequest::Enable;
    if (api == 22)
        return NfcRequest::Disable;
    return NfcRequest::Other;
}

bool MayChangeNfcEvents(std::string_view target) {
    constexpr std::string_view kKey = "API=";
    for (auto at = target.find(kKey); at != std::string_view::npos;
         at = target.find(kKey, at + 1)) {
        // The plug-in's value begins after any '&' that follows the '='.
        std::string_view value = target.substr(at + kKey.size());
        value.remove_prefix(std::min(value.find_first_not_of('&'), value.size()));
        long api = LeadingNumber(value);
        if (api == 21 || api == 22)
            return true;
    }
    return false;
}

NfcOutcome ReadNfcOutcome(NfcRequest request, unsigned status, std::string_view body) {
    if (status != 200 || body.empty())
        return NfcOutcome::Unchanged;
    // Most answers are of other operations: those are read only if they could count.
    if (request == NfcRequest::Other && body.find("nfcSessionId") == std::string_view::npos)
        return NfcOutcome::Unchanged;
    std::optional<Json::Value> answer = ParseJsonObject(body);
    if (!answer)
        return NfcOutcome::Unchanged;
    const Json::Value &root = *answer;
    // Tested before the return code, so a top-level session id means Enabled whatever the code or
    // the request kind.
    if (root.isMember("nfcSessionId"))
        return NfcOutcome::Enabled;
    // A missing member reads as a null value, which is no string; a numeric 0 does not count
    // either.
    const Json::Value &code = root["pluginRetCode"];
    if (!code.isString() || code.asString() != "0")
        return NfcOutcome::Unchanged;
    if (request == NfcRequest::Enable)
        return NfcOutcome::Enabled;
    if (request == NfcRequest::Disable)
        return NfcOutcome::Disabled;
    return NfcOutcome::Unchanged;
}

} // namespace ovkhost
