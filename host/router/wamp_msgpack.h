// WAMP's MessagePack serialization, translated to and from the JSON text that the router
// and the plug-in read and write. Lossless for what WAMP carries: integers within
// -2^53..2^53, floats, strings, booleans, nil, lists, and maps with string keys; binary
// is the JSON form's binary string (a NUL followed by the Base64 of the bytes) and back.
#ifndef OVKHOST_WAMP_MSGPACK_H
#define OVKHOST_WAMP_MSGPACK_H

#include <optional>
#include <string>
#include <string_view>

namespace ovkhost {

// The JSON text of one MessagePack message. nullopt, with why set, when bytes are not
// exactly one MessagePack value or hold what the JSON form cannot carry: a map key that
// is not a string or comes twice in its map, an integer beyond 2^53, a float that is not
// finite, an extension type, a string that is not UTF-8 or that begins with NUL (in JSON
// the mark of binary), or nesting deeper than kMaxWampMsgpackNesting. why is plain ASCII
// without quotes, for an ABORT and the log.
std::optional<std::string> WampMsgpackToJson(std::string_view bytes, std::string &why);

// The MessagePack form of a JSON text; nullopt when text is not one JSON value.
std::optional<std::string> WampJsonToMsgpack(std::string_view text);

} // namespace ovkhost

#endif
