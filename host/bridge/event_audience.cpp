#include "host/bridge/event_audience.h"

#include <json/value.h>

#include <exception>
#include <string>

#include "common/param_map.h"
#include "request/query_params.h"
#include "rules/json_object.h"

namespace ovkhost {

std::optional<NfcRequest> ReadNfcRequest(std::string_view target) {
    try {
        // The plug-in is handed a NUL-terminated copy: a NUL ends the URL for it.
        const std::string url(target);
        const ovk::ParamMap params = ovk::ParseQueryParams(url.c_str());
        auto api = params.find("API");
        if (api == params.end())
            return NfcRequest::Other;
        switch (ovk::ToLong32(api->second)) {
        case 21:
            return NfcRequest::Enable;
        case 22:
            return NfcRequest::Disable;
        default:
            return NfcRequest::Other;
        }
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

NfcRequest ClassifyNfcRequest(std::optional<NfcRequest> read) {
    return read.value_or(NfcRequest::Other);
}

bool MayChangeNfcEvents(std::optional<NfcRequest> read) {
    return !read || *read != NfcRequest::Other;
}

NfcOutcome ReadNfcOutcome(NfcRequest request, unsigned status, std::string_view body) {
    if (status != 200 || body.empty())
        return NfcOutcome::Unchanged;
    // Most answers are of other operations: those are read only if they could count.
    if (request == NfcRequest::Other && body.find("nfcSessionId") == std::string_view::npos)
        return NfcOutcome::Unchanged;
    std::optional<Json::Value> answer = ovk::rules::ParseJsonObject(body);
    if (!answer)
        return NfcOutcome::Unchanged;
    const Json::Value &root = *answer;
    if (root.isMember("nfcSessionId"))
        return NfcOutcome::Enabled;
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
