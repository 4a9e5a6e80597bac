#include "wamp/wamp_session.h"

#include "common/debug_log.h"
#include "common/log_text.h"
#include "ovkplug.h"
#include "wamp/event_publisher.h"
#include "wamp/json_text.h"
#include "wamp/wamp_sender.h"

#include <json/value.h>

#include <mutex>

namespace ovk {
namespace {

// Orders changes of the connection against changes of the subscription, so that a
// connection closing while its successor subscribes cannot undo that subscription.
// Only the WAMP entry points take it; the event path reads the two atomics alone.
std::mutex g_sessionMutex;

// Sets the subscription flag if connection is still the one served.
void SetSubscribed(uint64_t connection, bool subscribed) {
    std::lock_guard<std::mutex> lock(g_sessionMutex);
    if (g_wampConnection.load() == connection)
        g_wampSubscribed.store(subscribed);
}

void Send(SendWampMessageFn send, uint64_t connection, const std::string &text) {
    send(g_host.load(), connection, static_cast<uint32_t>(text.size()), text.c_str());
}

int64_t RequestId(const IDomReaderObject &message) {
    return message.ItemAt(1)->GetInt();
}

} // namespace

bool TryParseMessage(const std::string &message, DomRef &root) {
    try {
        root = ParseJsonDocument(message.c_str(), message.size());
        return true;
    } catch (...) {
        return false;
    }
}

std::string BuildResultMessage(int64_t requestId, const char *text) {
    try {
        JsonObject factory;
        DomRef root = factory.CreateObject();
        root->SetArray();
        for (int i = 0; i < 4; ++i)
            root->Append(factory.CreateObject());
        // compat: document-model text, blanks and a trailing one included, as peers get it
        root->ItemAt(0)->SetUInt64(static_cast<uint64_t>(kWampResult));
        root->ItemAt(1)->SetUInt64(static_cast<uint64_t>(requestId));
        root->ItemAt(2)->SetMap();
        root->ItemAt(3)->SetArray();
        DomRef argument = factory.CreateObject();
        argument->SetString(text ? text : "");
        root->ItemAt(3)->Append(argument);
        return root->ToText();
    } catch (...) {
        return std::string();
    }
}

std::string BuildErrorMessage(int64_t requestType, int64_t requestId, const char *errorText) {
    try {
        JsonObject factory;
        DomRef root = factory.CreateObject();
        root->SetArray();
        for (int i = 0; i < 5; ++i)
            root->Append(factory.CreateObject());
        root->ItemAt(0)->SetInt64(kWampError);
        root->ItemAt(1)->SetInt64(requestType);
        root->ItemAt(2)->SetInt64(requestId);
        root->ItemAt(3)->SetMap();
        root->ItemAt(4)->SetString(errorText ? errorText : "");
        return root->ToText();
    } catch (...) {
        return std::string();
    }
}

void HandleWampMessage(uint64_t connection, const char *message, uint32_t length) {
    if (connection != g_wampConnection.load())
        return;
    // Before Initialize there is no way to answer; such messages are dropped whole.
    SendWampMessageFn send = g_sendWampMessage.load();
    if (!send || (!message && length != 0))
        return;

    DomRef root;
    if (!TryParseMessage(std::string(message ? message : "", length), root))
        return;
    // compat: a text that is not an array, or whose type is no integer, gets no answer; the host
    // answers protocol errors itself
    if (!root->IsArray())
        return;
    int64_t type = 0;
    try {
        type = root->ItemAt(0)->GetInt();
    } catch (const std::exception &) {
        return; // not a WAMP message: no type to answer for
    }

    int64_t requestId = 0;
    try {
        switch (type) {
        // compat: GOODBYE ends the subscription and gets no reply
        case kWampGoodbye:
            SetSubscribed(connection, false);
            return;
        case kWampSubscribe: {
            requestId = RequestId(*root);
            SetSubscribed(connection, true);
            // compat: SUBSCRIBED and UNSUBSCRIBED in JsonCpp's compact form, unlike RESULT
            Json::Value reply(Json::arrayValue);
            reply.append(Json::Value(static_cast<Json::Int64>(kWampSubscribed)));
            reply.append(Json::Value(static_cast<Json::Int64>(requestId)));
            reply.append(Json::Value(static_cast<Json::Int64>(kSubscriptionId)));
            Send(send, connection, JsonToText(reply));
            return;
        }
        case kWampUnsubscribe: {
            // compat: events stop before the id is read, even when the rest cannot be read
            SetSubscribed(connection, false);
            requestId = RequestId(*root);
            Json::Value reply(Json::arrayValue);
            reply.append(Json::Value(static_cast<Json::Int64>(kWampUnsubscribed)));
            reply.append(Json::Value(static_cast<Json::Int64>(requestId)));
            Send(send, connection, JsonToText(reply));
            return;
        }
        case kWampCall: {
            requestId = RequestId(*root);
            std::string procedure = root->ItemAt(3)->GetString();
            if (procedure != kDemoProcedure) {
                Send(send, connection, BuildErrorMessage(type, requestId, kErrorUnknownRequest));
                return;
            }
            // compat: the unused argument must be a string, or the call fails to parse
            root->ItemAt(4)->ItemAt(0)->GetString();
            Send(send, connection, BuildResultMessage(requestId, kDemoAnswer));
            return;
        }
        default:
            break;
        }
    } catch (...) {
        Send(send, connection, BuildErrorMessage(type, requestId, kErrorUnableToParse));
        return;
    }

    try {
        requestId = RequestId(*root);
    } catch (const std::exception &) {
        // Element 1 is optional here: the refusal then names request id 0.
    }
    Send(send, connection, BuildErrorMessage(type, requestId, kErrorTypeNotSupported));
}

} // namespace ovk

using namespace ovk;

// compat: the flag and the value are not read; always true
extern "C" bool WampConnectionInitialize(uint64_t connection, bool, uint64_t) {
    try {
        std::lock_guard<std::mutex> lock(g_sessionMutex);
        g_wampConnection.store(connection);
    } catch (const std::exception &e) {
        // Locking failed: serve the connection without the ordering rather than lose it.
        g_wampConnection.store(connection);
        DebugLog(g_logEnabled.load(), "ovkplug", "WampConnectionInitialize - %s\n",
                 LogText(e.what()).c_str());
    } catch (...) {
        g_wampConnection.store(connection);
    }
    return true;
}

extern "C" void WampConnectionFinalize(uint64_t connection) {
    // A closed connection keeps no subscription: its successor has not asked for events.
    try {
        SetSubscribed(connection, false);
    } catch (const std::exception &e) {
        DebugLog(g_logEnabled.load(), "ovkplug", "WampConnectionFinalize - %s\n",
                 LogText(e.what()).c_str());
    } catch (...) {
        DebugLog(g_logEnabled.load(), "ovkplug", "WampConnectionFinalize failed\n");
    }
}

extern "C" void WampMessageReceive(uint64_t connection, uint32_t length, const char *message) {
    try {
        HandleWampMessage(connection, message, length);
    } catch (const std::exception &e) {
        // Only allocation can fail outside the dispatch's own handling.
        DebugLog(g_logEnabled.load(), "ovkplug", "WampMessageReceive - message dropped: %s\n",
                 LogText(e.what()).c_str());
    } catch (...) {
        DebugLog(g_logEnabled.load(), "ovkplug", "WampMessageReceive - message dropped\n");
    }
}
