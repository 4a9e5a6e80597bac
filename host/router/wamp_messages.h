// WAMP's messages as the host's router reads and writes them: one description per message
// type (its code, its name, who sends it, its fields and so its least and greatest length),
// the checks that read those descriptions, and the texts the router writes itself.
//
// A message is a JSON array: its type code first, then its fields. The fields from
// minLength on may be left out (a message's Arguments and ArgumentsKw); fields past
// maxLength are not read.
#ifndef OVKHOST_WAMP_MESSAGES_H
#define OVKHOST_WAMP_MESSAGES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <json/value.h>

namespace ovkhost {

// WAMP ids lie in 1..2^53, so that they survive a trip through a double.
constexpr std::uint64_t kMaxWampId = 1ull << 53;

// Error and close reasons the router itself sends.
inline constexpr const char *kWampProtocolViolation = "wamp.error.protocol_violation";
inline constexpr const char *kWampNoSuchSubscription = "wamp.error.no_such_subscription";
inline constexpr const char *kWampTypeNotSupported = "wamp.error.message_type_not_supported";
inline constexpr const char *kWampCanceled = "wamp.error.canceled";
inline constexpr const char *kWampTooManySessions = "ovkhost.error.too_many_sessions";
inline constexpr const char *kWampTooManySubscriptions = "ovkhost.error.too_many_subscriptions";
inline constexpr const char *kWampTooManyCalls = "ovkhost.error.too_many_calls";
inline constexpr const char *kWampGoodbyeAndOut = "wamp.close.goodbye_and_out";
inline constexpr const char *kWampSystemShutdown = "wamp.close.system_shutdown";

// The message type codes.
namespace wamp {
constexpr std::int64_t kHello = 1;
constexpr std::int64_t kWelcome = 2;
constexpr std::int64_t kAbort = 3;
constexpr std::int64_t kChallenge = 4;
constexpr std::int64_t kAuthenticate = 5;
constexpr std::int64_t kGoodbye = 6;
constexpr std::int64_t kError = 8;
constexpr std::int64_t kPublish = 16;
constexpr std::int64_t kPublished = 17;
constexpr std::int64_t kSubscribe = 32;
constexpr std::int64_t kSubscribed = 33;
constexpr std::int64_t kUnsubscribe = 34;
constexpr std::int64_t kUnsubscribed = 35;
constexpr std::int64_t kEvent = 36;
constexpr std::int64_t kCall = 48;
constexpr std::int64_t kCancel = 49;
constexpr std::int64_t kResult = 50;
constexpr std::int64_t kRegister = 64;
constexpr std::int64_t kRegistered = 65;
constexpr std::int64_t kUnregister = 66;
constexpr std::int64_t kUnregistered = 67;
constexpr std::int64_t kInvocation = 68;
constexpr std::int64_t kInterrupt = 69;
constexpr std::int64_t kYield = 70;
} // namespace wamp

// Who may send a message: a client (a page's session; the host itself towards the
// plug-in), a router (the host towards a page; the plug-in towards the host), or both.
enum class WampSender : std::uint8_t {
    Client = 1,
    Router = 2,
    Either = 3,
};

// What a field holds.
enum class WampField : std::uint8_t {
    Id,      // an integer from 1 to 2^53
    Integer, // any integer, written as one
    Uri,     // a string
    Dict,    // an object
    List,    // an array
};

struct WampFieldShape {
    const char *name = nullptr;
    WampField kind = WampField::Id;
};

constexpr std::size_t kMaxWampFields = 6; // ERROR's, after the type

struct WampMessageShape {
    std::int64_t code = 0;
    const char *name = nullptr;
    WampSender sender = WampSender::Either;
    std::size_t minLength = 0; // with the type
    std::size_t maxLength = 0;
    std::array<WampFieldShape, kMaxWampFields> fields{}; // maxLength - 1 of them
};

// Every message type of WAMP's basic profile, and CANCEL and INTERRUPT, by code.
extern const std::array<WampMessageShape, 24> kWampMessages;

// The description of type code; nullptr for a code that is no WAMP type.
const WampMessageShape *FindWampMessage(std::int64_t code);
// The description of one of the codes above (which are all in the table).
const WampMessageShape &WampMessage(std::int64_t code);

bool SentBy(const WampMessageShape &shape, WampSender sender);

// "CALL is [48, Request, Options, Procedure, Arguments?, ArgumentsKw?]".
std::string ShapeText(const WampMessageShape &shape);

// The id value holds, if it is one: an integer (written as one: 1.0 and 1e3 are floats to
// JSON readers that keep the difference) from 1 to 2^53.
std::optional<std::uint64_t> WampIdOf(const Json::Value &value);

// At least its least length, and the fields that may be left out of their kinds where
// present: what the router reads of a message whose other fields it does not pass on.
bool FitsOptionalFields(const Json::Value &message, const WampMessageShape &shape);
// That, and every field it must have of its kind; those before the from-th are taken as
// checked already (each field read is a lookup in the JSON reader's tree).
bool FitsShape(const Json::Value &message, const WampMessageShape &shape, std::size_t from = 1);

// One JSON document and nothing after it, in the reader's strict mode.
bool ParseWampText(std::string_view text, Json::Value &out);
// A message: a JSON array whose first element is an integer, the type.
std::optional<std::int64_t> WampTypeOf(const Json::Value &message);
// The value on one line.
std::string WampText(const Json::Value &value);

// The texts the router writes itself.
std::string MakeWelcome(std::uint64_t sessionId);
std::string WampErrorText(std::int64_t type, std::uint64_t id, const char *error);
// why is the host's own text: plain ASCII, no quotes.
std::string WampAbortText(const char *reason, const std::string &why);
std::string WampGoodbyeText(const char *reason);

} // namespace ovkhost

#endif
