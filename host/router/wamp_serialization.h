// The serializations a WAMP client may choose for its session, by the WebSocket
// subprotocol it offers. The router and the plug-in read and write JSON text only; a
// MessagePack session's messages are translated at its transport (wamp_msgpack.h).
#ifndef OVKHOST_WAMP_SERIALIZATION_H
#define OVKHOST_WAMP_SERIALIZATION_H

#include <optional>
#include <string>
#include <string_view>

#include "host/router/wamp_router.h"

namespace ovkhost {

enum class WampSerialization {
    Json,    // text frames
    Msgpack, // binary frames
};

constexpr std::string_view kWampJsonSubprotocol = "wamp.2.json";
constexpr std::string_view kWampMsgpackSubprotocol = "wamp.2.msgpack";

constexpr std::string_view SubprotocolOf(WampSerialization serialization) {
    return serialization == WampSerialization::Msgpack ? kWampMsgpackSubprotocol
                                                       : kWampJsonSubprotocol;
}

// The serialization one offered subprotocol names, if the host speaks it: exact names
// only, so wamp.2.json.batched is none of them.
constexpr std::optional<WampSerialization> SerializationOf(std::string_view subprotocol) {
    if (subprotocol == kWampJsonSubprotocol)
        return WampSerialization::Json;
    if (subprotocol == kWampMsgpackSubprotocol)
        return WampSerialization::Msgpack;
    return std::nullopt;
}

// One WebSocket message of a session, handed to the router: a frame of the session's kind
// (text for JSON, binary for MessagePack) as the JSON text it holds; a frame of the other
// kind, or MessagePack that JSON cannot carry, ends the session with ABORT.
void ReceiveFrame(WampRouter &router, WampRouter::SessionKey key, WampSerialization serialization,
                  bool text, std::string_view payload,
                  WampRouter::Clock::time_point now = WampRouter::Clock::now());

// What goes out to a session for the router's message: the text itself for JSON, its
// MessagePack form otherwise; nullopt when it has none (the message is not JSON).
std::optional<std::string> FrameFor(WampSerialization serialization, std::string message);

} // namespace ovkhost

#endif
