/*
 * Stateless translation at the edge of the router: inbound frames are checked for kind, then
 * turned into JSON text if need be, and outbound messages go the other way.
 */
#include "host/router/wamp_serialization.h"

#include "host/router/wamp_msgpack.h"

namespace ovkhost {

void ReceiveFrame(WampRouter &router, WampRouter::SessionKey key, WampSerialization serialization,
                  bool text, std::string_view payload, WampRouter::Clock::time_point now) {
    const bool msgpack = serialization == WampSerialization::Msgpack;
    // Equal flags mean a mismatch: both true is a text frame in a MessagePack session, both false
    // a binary frame in a JSON one.
    if (text == msgpack) {
        // WAMP over JSON is text only, over MessagePack binary only.
        router.Violation(key,
                         std::string(text ? "a text" : "a binary") + " WebSocket message in a " +
                             std::string(SubprotocolOf(serialization)) + " session",
                         WampCloseCode::UnsupportedData);
        return;
    }
    if (!msgpack) {
        router.Receive(key, payload, now);
        return;
    }
    std::string why;
    // The converted text lives only until this statement ends.
    if (std::optional<std::string> json = WampMsgpackToJson(payload, why))
        router.Receive(key, *json, now);
    else
        router.Violation(key, "a MessagePack message the host cannot read: " + why);
}

std::optional<std::string> FrameFor(WampSerialization serialization, std::string message) {
    // JSON text passes through unchecked, so only a MessagePack session can yield nullopt.
    if (serialization == WampSerialization::Json)
        return message;
    return WampJsonToMsgpack(message);
}

} // namespace ovkhost
