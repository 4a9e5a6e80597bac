/*
 * Describes each message type in one table row and answers the questions about messages from those
 * rows. A text is parsed, its type code read, the code turned into a row, and the row's lengths
 * and kinds held against the elements; each step needs the result of the one before. Element 0 is
 * the type code, so element i of a message is described by fields[i - 1] throughout. The short
 * replies at the end are pasted together as text, without the JSON writer.
 */
#include "host/router/wamp_messages.h"

#include <json/reader.h>
#include <json/writer.h>

#include <initializer_list>
#include <limits>
#include <memory>

namespace ovkhost {
namespace {

// The fields that more than one type uses; those of a single type are written out in its row.
constexpr WampFieldShape kRequest{"Request", WampField::Id};
constexpr WampFieldShape kOptions{"Options", WampField::Dict};
constexpr WampFieldShape kDetails{"Details", WampField::Dict};
constexpr WampFieldShape kReason{"Reason", WampField::Uri};
constexpr WampFieldShape kTopic{"Topic", WampField::Uri};
constexpr WampFieldShape kProcedure{"Procedure", WampField::Uri};
constexpr WampFieldShape kSubscription{"Subscription", WampField::Id};
constexpr WampFieldShape kPublication{"Publication", WampField::Id};
constexpr WampFieldShape kRegistration{"Registration", WampField::Id};
constexpr WampFieldShape kExtra{"Extra", WampField::Dict};
constexpr WampFieldShape kArguments{"Arguments", WampField::List};
constexpr WampFieldShape kArgumentsKw{"ArgumentsKw", WampField::Dict};

// A type's description: its greatest length is its type and every field.
constexpr WampMessageShape Shape(std::int64_t code, const char *name, WampSender sender,
                                 std::size_t minLength,
                                 std::initializer_list<WampFieldShape> fields) {
    WampMessageShape shape;
    shape.code = code;
    shape.name = name;
    shape.sender = sender;
    shape.minLength = minLength;
    shape.maxLength = 1 + fields.size();
    std::size_t i = 0;
    // A row with more than kMaxWampFields fields would index past the array, which fails to
    // compile because the table is a constant expression.
    for (const WampFieldShape &field : fields)
        shape.fields[i++] = field;
    return shape;
}

// Sizes the index in FindWampMessage. A type with a code above YIELD's 70 has to raise it, or
// filling the index writes out of bounds.
constexpr std::int64_t kLargestCode = wamp::kYield;

// Built once, on first use. Strict mode refuses comments and a key given twice in one object,
// among other things.
const Json::CharReaderBuilder &Reader() {
    static const Json::CharReaderBuilder builder = [] {
        Json::CharReaderBuilder b;
        Json::CharReaderBuilder::strictMode(&b.settings_);
        return b;
    }();
    return builder;
}

const Json::StreamWriterBuilder &Writer() {
    static const Json::StreamWriterBuilder builder = [] {
        Json::StreamWriterBuilder b;
        // Empty indentation makes the writer leave out line breaks.
        b["indentation"] = "";
        return b;
    }();
    return builder;
}

// Written as an integer: 1.0 and 1e3 are floats to JSON readers that keep the difference.
bool IsWampInteger(const Json::Value &value) {
    return value.type() == Json::intValue || value.type() == Json::uintValue;
}

std::optional<std::uint64_t> IdOf(const Json::Value &value) {
    if (!IsWampInteger(value))
        return std::nullopt;
    // Zero and negatives go first, since asUInt64 throws on a negative number. At the other end
    // 2^53 itself, 9007199254740992, is still an id and the next integer is not.
    if (value.type() == Json::intValue && value.asInt64() < 1)
        return std::nullopt;
    std::uint64_t id = value.asUInt64();
    if (id < 1 || id > kMaxWampId)
        return std::nullopt;
    return id;
}

bool FieldFits(const Json::Value &value, WampField kind) {
    switch (kind) {
    case WampField::Id:
        return IdOf(value).has_value();
    case WampField::Integer:
        return IsWampInteger(value);
    case WampField::Uri:
        return value.isString();
    case WampField::Dict:
        return value.isObject();
    case WampField::List:
        return value.isArray();
    }
    return false;
}

} // namespace

// The number in each row is the least length with the type code counted: CALL's 4 covers code,
// Request, Options and Procedure, which leaves its last two fields optional. Rows are found by
// their code, not their position. A new row changes the array's size here and in the header.
constexpr std::array<WampMessageShape, 24> kWampMessages = {
    Shape(wamp::kHello, "HELLO", WampSender::Client, 3, {{"Realm", WampField::Uri}, kDetails}),
    Shape(wamp::kWelcome, "WELCOME", WampSender::Router, 3, {{"Session", WampField::Id}, kDetails}),
    Shape(wamp::kAbort, "ABORT", WampSender::Either, 3, {kDetails, kReason}),
    Shape(wamp::kChallenge, "CHALLENGE", WampSender::Router, 3,
          {{"AuthMethod", WampField::Uri}, kExtra}),
    Shape(wamp::kAuthenticate, "AUTHENTICATE", WampSender::Client, 3,
          {{"Signature", WampField::Uri}, kExtra}),
    Shape(wamp::kGoodbye, "GOODBYE", WampSender::Either, 3, {kDetails, kReason}),
    Shape(wamp::kError, "ERROR", WampSender::Either, 5,
          {{"Type", WampField::Integer},
           kRequest,
           kDetails,
           {"Error", WampField::Uri},
           kArguments,
           kArgumentsKw}),
    Shape(wamp::kPublish, "PUBLISH", WampSender::Client, 4,
          {kRequest, kOptions, kTopic, kArguments, kArgumentsKw}),
    Shape(wamp::kPublished, "PUBLISHED", WampSender::Router, 3, {kRequest, kPublication}),
    Shape(wamp::kSubscribe, "SUBSCRIBE", WampSender::Client, 4, {kRequest, kOptions, kTopic}),
    Shape(wamp::kSubscribed, "SUBSCRIBED", WampSender::Router, 3, {kRequest, kSubscription}),
    Shape(wamp::kUnsubscribe, "UNSUBSCRIBE", WampSender::Client, 3, {kRequest, kSubscription}),
    Shape(wamp::kUnsubscribed, "UNSUBSCRIBED", WampSender::Router, 2, {kRequest}),
    Shape(wamp::kEvent, "EVENT", WampSender::Router, 4,
          {kSubscription, kPublication, kDetails, kArguments, kArgumentsKw}),
    Shape(wamp::kCall, "CALL", WampSender::Client, 4,
          {kRequest, kOptions, kProcedure, kArguments, kArgumentsKw}),
    Shape(wamp::kCancel, "CANCEL", WampSender::Client, 3, {kRequest, kOptions}),
    Shape(wamp::kResult, "RESULT", WampSender::Router, 3,
          {kRequest, kDetails, kArguments, kArgumentsKw}),
    Shape(wamp::kRegister, "REGISTER", WampSender::Client, 4, {kRequest, kOptions, kProcedure}),
    Shape(wamp::kRegistered, "REGISTERED", WampSender::Router, 3, {kRequest, kRegistration}),
    Shape(wamp::kUnregister, "UNREGISTER", WampSender::Client, 3, {kRequest, kRegistration}),
    Shape(wamp::kUnregistered, "UNREGISTERED", WampSender::Router, 2, {kRequest}),
    Shape(wamp::kInvocation, "INVOCATION", WampSender::Router, 4,
          {kRequest, kRegistration, kDetails, kArguments, kArgumentsKw}),
    Shape(wamp::kInterrupt, "INTERRUPT", WampSender::Router, 3, {kRequest, kOptions}),
    Shape(wamp::kYield, "YIELD", WampSender::Client, 3,
          {kRequest, kOptions, kArguments, kArgumentsKw}),
};

const WampMessageShape *FindWampMessage(std::int64_t code) {
    // Each code's description, looked up with one index.
    static const std::array<const WampMessageShape *, kLargestCode + 1> byCode = [] {
        // Codes without a row, such as 7, keep a null pointer.
        std::array<const WampMessageShape *, kLargestCode + 1> places{};
        for (const WampMessageShape &shape : kWampMessages)
            places[static_cast<std::size_t>(shape.code)] = &shape;
        return places;
    }();
    // The code may come straight from a message and be any 64-bit integer, so it is bounded before
    // it serves as an index.
    if (code < 0 || code > kLargestCode)
        return nullptr;
    return byCode[static_cast<std::size_t>(code)];
}

// No null test: a code read from a message has to go through FindWampMessage instead.
const WampMessageShape &WampMessage(std::int64_t code) {
    return *FindWampMessage(code);
}

bool SentBy(const WampMessageShape &shape, WampSender sender) {
    // The senders are bits: Either is 3, so it shares a bit with both Client (1) and Router (2),
    // while those two share none.
    return (static_cast<unsigned>(shape.sender) & static_cast<unsigned>(sender)) != 0;
}

std::string ShapeText(const WampMessageShape &shape) {
    std::string text = std::string(shape.name) + " is [" + std::to_string(shape.code);
    for (std::size_t i = 0; i + 1 < shape.maxLength; ++i) {
        text += ", ";
        text += shape.fields[i].name;
        // Field i is element i + 1. For CALL, Procedure gives 3 and stays plain, while Arguments
        // gives 4, the least length, and gets the mark.
        if (i + 1 >= shape.minLength)
            text += '?';
    }
    return text + "]";
}

std::optional<std::uint64_t> WampIdOf(const Json::Value &value) {
    return IdOf(value);
}

// Starts at the first element that may be missing and leaves the required ones unchecked. The
// message must already be known to be an array.
bool FitsOptionalFields(const Json::Value &message, const WampMessageShape &shape) {
    if (message.size() < shape.minLength)
        return false;
    for (Json::ArrayIndex i = static_cast<Json::ArrayIndex>(shape.minLength);
         i < shape.maxLength && i < message.size(); ++i)
        if (!FieldFits(message[i], shape.fields[i - 1].kind))
            return false;
    return true;
}

// With from at 2, element 1, usually the request id, is not read again. It must be at least 1, as
// the type code has no entry in fields.
bool FitsShape(const Json::Value &message, const WampMessageShape &shape, std::size_t from) {
    if (!FitsOptionalFields(message, shape))
        return false;
    for (Json::ArrayIndex i = static_cast<Json::ArrayIndex>(from); i < shape.minLength; ++i)
        if (!FieldFits(message[i], shape.fields[i - 1].kind))
            return false;
    return true;
}

bool ParseWampText(std::string_view text, Json::Value &out) {
    std::unique_ptr<Json::CharReader> reader(Reader().newCharReader());
    std::string errors;
    try {
        // The reader's error text is dropped; the caller learns only whether parsing worked.
        return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
    } catch (const std::exception &) {
        return false; // nesting beyond the reader's limit
    }
}

std::optional<std::int64_t> WampTypeOf(const Json::Value &message) {
    if (!message.isArray() || message.empty() || !IsWampInteger(message[0]))
        return std::nullopt;
    // asInt64 throws on a number past the signed range, such as 9223372036854775808. The value
    // returned instead lies above kLargestCode, so FindWampMessage gives nullptr for it.
    if (message[0].type() == Json::uintValue &&
        message[0].asUInt64() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::numeric_limits<std::int64_t>::max(); // no type of WAMP's
    return message[0].asInt64();
}

std::string WampText(const Json::Value &value) {
    return Json::writeString(Writer(), value);
}

std::string MakeWelcome(std::uint64_t sessionId) {
    // Clients refuse a WELCOME without roles.
    return "[2," + std::to_string(sessionId) + ",{\"roles\":{\"broker\":{},\"dealer\":{}}}]";
}

// type is that of the request being refused, not ERROR's own: a canceled call 3 gives
// [8,48,3,{},"wamp.error.canceled"]. error is not escaped, so it must hold no quote or backslash.
std::string WampErrorText(std::int64_t type, std::uint64_t id, const char *error) {
    return "[8," + std::to_string(type) + "," + std::to_string(id) + ",{},\"" + error + "\"]";
}

// why travels in Details as its message. Neither text is escaped, so a quote in one would end its
// JSON string early.
std::string WampAbortText(const char *reason, const std::string &why) {
    return "[3,{\"message\":\"" + why + "\"},\"" + reason + "\"]";
}

// The first piece is made a std::string because two C strings cannot be joined with +.
std::string WampGoodbyeText(const char *reason) {
    return std::string("[6,{},\"") + reason + "\"]";
}

} // namespace ovkhost
