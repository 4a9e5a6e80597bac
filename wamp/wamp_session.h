// The WAMP session: one connection at a time, a subscription to engine events, the
// "demo/simple" call, and an ERROR for everything else.
#ifndef OVK_WAMP_WAMP_SESSION_H
#define OVK_WAMP_WAMP_SESSION_H

#include "wamp/dom.h"

#include <cstdint>
#include <string>

namespace ovk {

// WAMP message type numbers the session reads or writes.
inline constexpr int64_t kWampGoodbye = 6;
inline constexpr int64_t kWampError = 8;
inline constexpr int64_t kWampSubscribe = 32;
inline constexpr int64_t kWampSubscribed = 33;
inline constexpr int64_t kWampUnsubscribe = 34;
inline constexpr int64_t kWampUnsubscribed = 35;
inline constexpr int64_t kWampCall = 48;
inline constexpr int64_t kWampResult = 50;

inline constexpr const char *kDemoProcedure = "demo/simple";
// compat: capitalisation as pages and tests match it
inline constexpr const char *kDemoAnswer = "Hey THere";
inline constexpr const char *kErrorUnableToParse = "wamp.error.unable_to_parse_message";
inline constexpr const char *kErrorTypeNotSupported = "wamp.error.message_type_not_supported";
// compat: no "wamp." prefix; callers match this text
inline constexpr const char *kErrorUnknownRequest = "error.unknown_request";

// Parses message (which c_str() keeps zero-terminated, as the number reading needs).
// False for anything that is not one JSON document; root is then left as it was.
bool TryParseMessage(const std::string &message, DomRef &root);

// [ 50, ID, { } , [ "text" ] ] with a trailing blank; the empty text if building fails.
std::string BuildResultMessage(int64_t requestId, const char *text);

// [ 8, TYPE, ID, { } , "error" ] with a trailing blank; the empty text if building
// fails. The request type is that of the message being refused: WAMP clients drop a
// session whose ERROR names a request type other than the pending request's.
std::string BuildErrorMessage(int64_t requestType, int64_t requestId, const char *errorText);

// Handles one message of the current connection and sends the reply, if any.
void HandleWampMessage(uint64_t connection, const char *message, uint32_t length);

} // namespace ovk

#endif
