// The WAMP session through the built library: replies to every message kind, the
// connection filter, and messages that arrive before the host services exist.
#include "wamp/wamp_session.h"

#include "plugin_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ovk::test {
namespace {

// Drives the loaded plug-in through a simulated host: a message goes in on a connection, and the
// test compares what the plug-in hands back to the host's send service, text and target included.
// The fixture opens one connection first, because the session answers just the connection opened
// last. Replies are read right after the message is delivered, so they must be produced within
// that call. A second fixture holds back the host services to show that messages arriving early
// are dropped, and the last tests call the reply builders and the parser directly.
constexpr uint64_t kConnection = 0x1122334455667788ULL;

// Type and id are spliced in unquoted, as they must appear in the reply. Error("48", "9",
// "error.unknown_request") gives [ 8, 48, 9, { } , "error.unknown_request" ] with one blank after
// the closing bracket, and that blank counts in the exact comparison.
std::string Error(const char *type, const char *id, const char *error) {
    return std::string("[ 8, ") + type + ", " + id + ", { } , \"" + error + "\" ] ";
}

class WampSession : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        // The base set-up has to run first, since it provides the host used here. Without this
        // connection the session would ignore the messages below.
        ASSERT_TRUE(host->WampInitialize(kConnection));
    }

    // The messages sent in answer to one message of the given connection.
    std::vector<WampSent> Answer(const std::string &message, uint64_t connection = kConnection) {
        // Clearing first means the returned list holds this message's replies alone, not those of
        // an earlier call in the same test.
        host->clearWampSent();
        host->WampReceive(connection, message);
        return host->wampSent();
    }
};

struct ReplyCase {
    const char *message;
    std::optional<std::string> reply; // nullopt: no reply at all
};

TEST_F(WampSession, EveryMessageGetsItsExactReplyOrNone) {
    const ReplyCase cases[] = {
        {R"([32,7,{},"t"])", "[33,7,7814135367]"},
        {R"([32,7,{"match":"prefix"},"any.topic.at.all"])", "[33,7,7814135367]"},
        {"  [32,7,{},\"t\"]\r\n", "[33,7,7814135367]"},
        {R"([32,9007199254740992,{},"t"])", "[33,9007199254740992,7814135367]"},
        {R"([32,1e3,{},"t"])", "[33,1000,7814135367]"},
        {"[34,8,7814135367]", "[35,8]"},
        {"[34,8]", "[35,8]"},
        {R"([48,9,{},"demo/simple",["a"]])", R"([ 50, 9, { } , [ "Hey THere" ] ] )"},
        {R"([48,9,{},"demo/simple",["a",2,{}],{"k":1}])", R"([ 50, 9, { } , [ "Hey THere" ] ] )"},
        {R"([48,-4,{},"demo/simple",["a"]])", R"([ 50, -4, { } , [ "Hey THere" ] ] )"},
        {R"([6,{},"wamp.close.normal"])", std::nullopt},
        {"[6]", std::nullopt},

        // A malformed SUBSCRIBE, UNSUBSCRIBE or CALL names what was read of its id, and
        // its own request type.
        {R"([48,9,{},"demo/simple"])", Error("48", "9", "wamp.error.unable_to_parse_message")},
        {R"([48,9,{},"demo/simple",[1]])", Error("48", "9", "wamp.error.unable_to_parse_message")},
        {R"([48,9,{},"demo/simple",[]])", Error("48", "9", "wamp.error.unable_to_parse_message")},
        {R"([48,9,{},"demo/simple","a"])", Error("48", "9", "wamp.error.unable_to_parse_message")},
        {R"([48,9,{},7,["a"]])", Error("48", "9", "wamp.error.unable_to_parse_message")},
        {R"([48,"9",{},"demo/simple",["a"]])",
         Error("48", "0", "wamp.error.unable_to_parse_message")},
        {R"([48,9.5,{},"demo/simple",["a"]])",
         Error("48", "0", "wamp.error.unable_to_parse_message")},
        {R"([32,"x",{},"t"])", Error("32", "0", "wamp.error.unable_to_parse_message")},
        {"[32]", Error("32", "0", "wamp.error.unable_to_parse_message")},
        {R"([34,"x",7814135367])", Error("34", "0", "wamp.error.unable_to_parse_message")},
        {"[34]", Error("34", "0", "wamp.error.unable_to_parse_message")},

        // Any other procedure, compared by its whole text.
        {R"([48,9,{},"other",[]])", Error("48", "9", "error.unknown_request")},
        {R"([48,9,{},"demo/simplex",["a"]])", Error("48", "9", "error.unknown_request")},
        {R"([48,9,{},"demo/simpl",["a"]])", Error("48", "9", "error.unknown_request")},
        {R"([48,9,{},"Demo/Simple",["a"]])", Error("48", "9", "error.unknown_request")},
        {R"([48,9,{},"demo/simple\u0000",["a"]])", Error("48", "9", "error.unknown_request")},

        // Unsupported types are refused under their own type number.
        {R"([1,"realm1",{}])", Error("1", "0", "wamp.error.message_type_not_supported")},
        {R"([16,3,{},"t"])", Error("16", "3", "wamp.error.message_type_not_supported")},
        {R"([64,5,{},"p"])", Error("64", "5", "wamp.error.message_type_not_supported")},
        {R"([70,6,{},[]])", Error("70", "6", "wamp.error.message_type_not_supported")},
        {"[8,48,3,{},\"e\"]", Error("8", "48", "wamp.error.message_type_not_supported")},
        {"[99]", Error("99", "0", "wamp.error.message_type_not_supported")},
        {"[-1,2]", Error("-1", "2", "wamp.error.message_type_not_supported")},
        {"[16,3.5]", Error("16", "0", "wamp.error.message_type_not_supported")},

        // Not a WAMP message: nothing to answer.
        {"{}", std::nullopt},
        {"[ ]", std::nullopt},
        {R"(["a"])", std::nullopt},
        {"[32.0,1]", std::nullopt},
        {"[null,1]", std::nullopt},
        {"32", std::nullopt},
        {R"("[32,7,{},\"t\"]")", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {R"([32,7,{},"t"] x)", std::nullopt},
        {R"([32,7,{},"t"],)", std::nullopt},
        {R"([32,7,{},"t")", std::nullopt},
    };
    for (const ReplyCase &c : cases) {
        std::vector<WampSent> sent = Answer(c.message);
        if (!c.reply) {
            // The streamed text is evaluated only when the check fails, that is when there is at
            // least one message, so sent[0] is not touched on an empty list.
            EXPECT_TRUE(sent.empty()) << c.message << " got " << sent[0].text;
            continue;
        }
        // A fatal check, because the lines below index the first element. It also ends the whole
        // test, so later rows are not tried after a missing reply.
        ASSERT_EQ(sent.size(), 1u) << c.message;
        EXPECT_EQ(sent[0].text, *c.reply) << c.message;
        EXPECT_EQ(sent[0].length, c.reply->size()) << c.message;
        // The connection value uses the upper 32 bits too, so a handle cut to 32 bits on its way
        // through would fail here.
        EXPECT_EQ(sent[0].connection, kConnection) << c.message;
        EXPECT_EQ(sent[0].host, host->handle()) << c.message;
    }
}

TEST_F(WampSession, DeeplyNestedMessageIsDroppedWithoutReply) {
    // The brackets balance, so depth is the only obstacle to parsing. A parser that recurses once
    // per level could exhaust the stack on a million levels.
    std::string nested =
        "[48,9,{},\"demo/simple\"," + std::string(1000000, '[') + std::string(1000000, ']') + "]";
    EXPECT_TRUE(Answer(nested).empty());
    // The session still answers afterwards.
    EXPECT_EQ(Answer("[34,8]").size(), 1u);
}

TEST_F(WampSession, OnlyTheLengthGivenIsRead) {
    // The text goes on past the length: the plug-in must read "[32,7" only, which is
    // no JSON document, and stay silent.
    auto receive = reinterpret_cast<WampMessageReceiveFn>(
        LibrarySymbol(host->library(), "WampMessageReceive"));
    ASSERT_NE(receive, nullptr);
    const char text[] = R"([32,7,{},"t"])";
    host->clearWampSent();
    receive(kConnection, 5, text);
    EXPECT_TRUE(host->wampSent().empty());
    // A message whose last byte is a digit is not read beyond its end either.
    const char number[] = "[34,8]";
    receive(kConnection, 5, number);
    EXPECT_TRUE(host->wampSent().empty());
    receive(kConnection, 0, nullptr);
    receive(kConnection, 3, nullptr);
    EXPECT_TRUE(host->wampSent().empty());
    receive(kConnection, 6, number);
    ASSERT_EQ(host->wampSent().size(), 1u);
    EXPECT_EQ(host->wampSent()[0].text, "[35,8]");
}

TEST_F(WampSession, MessagesOfAnyOtherConnectionAreIgnored) {
    EXPECT_TRUE(Answer(R"([32,7,{},"t"])", kConnection + 1).empty());
    EXPECT_TRUE(Answer(R"([48,9,{},"demo/simple",["a"]])", 0).empty());

    // A newer connection replaces the older one, whose messages then get nothing.
    constexpr uint64_t kNewer = 42;
    ASSERT_TRUE(host->WampInitialize(kNewer));
    EXPECT_TRUE(Answer(R"([48,9,{},"demo/simple",["a"]])", kConnection).empty());
    // On the served connection this message draws an error reply, so the silence shows that the
    // filter acts before the message type is looked at.
    EXPECT_TRUE(Answer("[1]", kConnection).empty());
    std::vector<WampSent> sent = Answer(R"([32,3,{},"t"])", kNewer);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].connection, kNewer);
    EXPECT_EQ(sent[0].text, "[33,3,7814135367]");

    // Finalizing a connection does not move the session back to it.
    host->WampFinalize(kNewer);
    EXPECT_TRUE(Answer("[34,8]", kConnection).empty());
    // The finalized connection is still answered: finalizing leaves the accepted connection as it
    // was, and only a new WampInitialize changes it.
    EXPECT_EQ(Answer("[34,8]", kNewer).size(), 1u);
}

class WampBeforeInitialize : public PluginTest {
protected:
    // Keeps the base set-up from initializing the plug-in, so the test can choose when the host
    // services arrive.
    bool InitializeOnSetUp() const override { return false; }
};

TEST_F(WampBeforeInitialize, MessagesAreDroppedUntilTheHostServicesAreStored) {
    // The connection is accepted before any services are stored, and it is not opened again later
    // in this test.
    ASSERT_TRUE(host->WampInitialize(kConnection));
    host->WampReceive(kConnection, R"([32,7,{},"t"])");
    host->WampReceive(kConnection, R"([48,9,{},"demo/simple",["a"]])");
    host->WampReceive(kConnection, "[1]");
    EXPECT_TRUE(host->wampSent().empty());

    // A host table without SendWampMessage: still nothing is called.
    HostServices services{};
    services.RegisterRoute = [](uint64_t, const char *) { return true; };
    ASSERT_TRUE(host->InitializeWith(services));
    host->WampReceive(kConnection, R"([32,7,{},"t"])");
    host->WampReceive(kConnection, "[1]");

    // From here replies can be sent. The count of one below also proves that the earlier messages
    // were dropped, not queued for later, as the sent list is never cleared here.
    ASSERT_TRUE(host->Initialize());
    host->WampReceive(kConnection, "[34,8]");
    ASSERT_EQ(host->wampSent().size(), 1u);
    EXPECT_EQ(host->wampSent()[0].text, "[35,8]");
}

// The reply builders in the plug-in's own code, where their forms show plainly.
TEST(WampReplyBuilders, WriteTheDocumentFormsWithTheirTrailingBlank) {
    EXPECT_EQ(BuildResultMessage(7, "Hey THere"), R"([ 50, 7, { } , [ "Hey THere" ] ] )");
    // An empty text still yields one argument, an empty string, and a negative id is written with
    // its sign.
    EXPECT_EQ(BuildResultMessage(-1, ""), R"([ 50, -1, { } , [ "" ] ] )");
    EXPECT_EQ(BuildErrorMessage(48, 123, "error.unknown_request"),
              R"([ 8, 48, 123, { } , "error.unknown_request" ] )");
    EXPECT_EQ(BuildErrorMessage(34, 0, "wamp.error.unable_to_parse_message"),
              R"([ 8, 34, 0, { } , "wamp.error.unable_to_parse_message" ] )");
}

TEST(WampReplyBuilders, TryParseMessageReportsFailureWithoutThrowing) {
    DomRef root;
    EXPECT_TRUE(TryParseMessage(R"([32,7,{},"t"])", root));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->Size(), 4u);
    // A second reference to the parsed document, kept to check that a failed parse leaves the
    // caller's root as it was.
    DomRef untouched = root;
    // In turn: empty input, an unclosed array, a trailing comma, a key that is not a string, and
    // text after a complete document.
    for (const char *bad : {"", "[", "[1,]", "{1:2}", "[1] x"}) {
        EXPECT_FALSE(TryParseMessage(bad, root)) << bad;
        EXPECT_EQ(root, untouched) << bad;
    }
    // Deep and also unclosed: the parser must return false here too, rather than throw or run out
    // of stack.
    EXPECT_FALSE(TryParseMessage(std::string(100000, '['), root));
}

} // namespace
} // namespace ovk::test
