#include "wamp/event_publisher.h"

#include "common/debug_log.h"
#include "common/log_text.h"
#include "wamp/json_text.h"
#include "wamp/wamp_sender.h"

#include <json/value.h>

namespace ovk {

std::atomic<uint64_t> g_wampConnection{0};
std::atomic<bool> g_wampSubscribed{false};

void ovkplug_EventCbFunc(const char *, uint32_t, const char *eventText, const char *dataText) {
    if (!g_wampSubscribed.load())
        return;
    try {
        Json::Value message(Json::arrayValue);
        message.append(Json::Value(36));
        message.append(Json::Value(static_cast<Json::Int64>(kSubscriptionId)));
        // compat: publication id 1 for every event; the host gives its own
        message.append(Json::Value(1));
        message.append(Json::Value(Json::objectValue));
        Json::Value args(Json::arrayValue);
        args.append(Json::Value(eventText ? eventText : ""));
        args.append(Json::Value(dataText ? dataText : ""));
        message.append(args);
        std::string text = JsonToText(message);
        uint64_t connection = g_wampConnection.load();
        // compat: "sessionid" is the connection handle; log readers match the text
        DebugLog(g_logEnabled.load(), "TpxReq",
                 "OVKPLUG - ovkplug_EventCbFunc - data %s, sessionid %lld", LogText(text).c_str(),
                 static_cast<long long>(connection));
        SendWampMessageFn send = g_sendWampMessage.load();
        if (send)
            send(g_host.load(), connection, static_cast<uint32_t>(text.size()), text.c_str());
    } catch (const std::exception &e) {
        // An event that cannot be built is lost, as any event without a subscriber is;
        // the engine's thread must not see the exception.
        DebugLog(g_logEnabled.load(), "TpxReq", "OVKPLUG - ovkplug_EventCbFunc - event lost: %s\n",
                 LogText(e.what()).c_str());
    } catch (...) {
        DebugLog(g_logEnabled.load(), "TpxReq", "OVKPLUG - ovkplug_EventCbFunc - event lost\n");
    }
}

} // namespace ovk
