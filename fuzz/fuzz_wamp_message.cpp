// WampMessageReceive: the input is one message text, handed over without a terminating
// zero. An input that starts with '!' comes from an older connection instead (the rest
// is the message), which must change nothing and get no reply.
//
// The reply is checked against what the message asks, read with the document model
// (fuzzed on its own): no reply, or exactly one of SUBSCRIBED, UNSUBSCRIBED, RESULT
// and ERROR with the right request type and id, and the subscription set accordingly.
#include "fuzz_support.h"
#include "wamp/dom.h"
#include "wamp/event_publisher.h"

#include <optional>
#include <string>

namespace {

using ovk::fuzz::Check;

constexpr uint64_t kOlderConnection = 0x0102030405060708ULL;
constexpr uint64_t kConnection = 0x1122334455667788ULL;
constexpr const char *kUnableToParse = "wamp.error.unable_to_parse_message";
constexpr const char *kNotSupported = "wamp.error.message_type_not_supported";
constexpr const char *kUnknownRequest = "error.unknown_request";

std::string Error(int64_t type, int64_t id, const char *error) {
    return "[ 8, " + std::to_string(type) + ", " + std::to_string(id) + ", { } , \"" + error +
           "\" ] ";
}

struct Expected {
    std::optional<std::string> reply;
    std::optional<bool> subscribed; // nullopt: unchanged
};

std::optional<int64_t> IntAt(const DomRef &node, uint64_t index) {
    try {
        return node->ItemAt(index)->GetInt();
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

Expected Expect(const std::string &message) {
    DomRef root;
    try {
        root = ParseJsonDocument(message.c_str(), message.size());
    } catch (const std::exception &) {
        return {};
    }
    if (!root->IsArray())
        return {};
    std::optional<int64_t> type = IntAt(root, 0);
    if (!type)
        return {};
    std::optional<int64_t> id = IntAt(root, 1);
    switch (*type) {
    case 6:
        return {std::nullopt, false};
    case 32:
        if (!id)
            return {Error(32, 0, kUnableToParse), std::nullopt};
        return {"[33," + std::to_string(*id) + ",7814135367]", true};
    case 34:
        if (!id)
            return {Error(34, 0, kUnableToParse), false};
        return {"[35," + std::to_string(*id) + "]", false};
    case 48: {
        if (!id)
            return {Error(48, 0, kUnableToParse), std::nullopt};
        std::string procedure;
        try {
            procedure = root->ItemAt(3)->GetString();
        } catch (const std::exception &) {
            return {Error(48, *id, kUnableToParse), std::nullopt};
        }
        if (procedure != "demo/simple")
            return {Error(48, *id, kUnknownRequest), std::nullopt};
        try {
            root->ItemAt(4)->ItemAt(0)->GetString();
        } catch (const std::exception &) {
            return {Error(48, *id, kUnableToParse), std::nullopt};
        }
        return {"[ 50, " + std::to_string(*id) + ", { } , [ \"Hey THere\" ] ] ", std::nullopt};
    }
    default:
        return {Error(*type, id.value_or(0), kNotSupported), std::nullopt};
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ovk::fuzz::Plugin &plugin = ovk::fuzz::Plugin::Get();
    static bool connected = [] {
        // The older connection is announced first, so its messages must be ignored.
        return WampConnectionInitialize(kOlderConnection, false, 0) &&
               WampConnectionInitialize(kConnection, false, 0);
    }();
    Check(connected, "WampConnectionInitialize refused");

    const bool older = size > 0 && data[0] == '!';
    const uint8_t *message = older ? data + 1 : data;
    const size_t length = older ? size - 1 : size;

    // Every input starts unsubscribed; a GOODBYE gets no reply.
    WampMessageReceive(kConnection, 3, "[6]");
    Check(!ovk::g_wampSubscribed.load(), "GOODBYE did not end the subscription");
    plugin.TakeSent();

    WampMessageReceive(older ? kOlderConnection : kConnection, static_cast<uint32_t>(length),
                       reinterpret_cast<const char *>(message));
    std::vector<ovk::fuzz::SentMessage> sent = plugin.TakeSent();

    Expected expected;
    if (!older)
        expected = Expect(std::string(reinterpret_cast<const char *>(message), length));
    if (!expected.reply) {
        Check(sent.empty(), "a reply to a message that gets none: " +
                                (sent.empty() ? std::string() : sent[0].text));
    } else {
        Check(sent.size() == 1, "one reply expected, got " + std::to_string(sent.size()));
        Check(sent[0].connection == kConnection, "the reply went to another connection");
        Check(sent[0].text == *expected.reply,
              "reply " + sent[0].text + " where " + *expected.reply + " was due");
    }
    Check(ovk::g_wampSubscribed.load() == expected.subscribed.value_or(false),
          "the subscription does not follow the message");
    return 0;
}
