/*
 * Runs the WAMP router between fake session transports and a fake plug-in, without a network. A
 * test opens a session with a FakeSink, feeds client messages to Receive and reads the answers
 * from the sink; the router passes its own requests to FakePlugin::Deliver, which answers through
 * FromPlugin before Deliver returns. Most tests pass time points in, so timeouts and the grace
 * period are reached without waiting. Later tests walk the table of message shapes and build
 * messages from it, and the last one runs sessions and events on several threads.
 */
#include "host/router/wamp_router.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ovkhost {
namespace {

using namespace std::chrono_literals;

// Bad text is recorded as a failure but does not stop the test: the caller gets root as the reader
// left it. An empty sink read through Last ends up here as empty text and fails the same way.
Json::Value Parse(const std::string &text) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text;
    return root;
}

// A session's transport: what it was sent and how it was closed.
class FakeSink : public WampSessionSink {
public:
    // Once closed, the sink refuses messages and keeps none, so whatever a test finds in it was
    // sent before the close.
    bool Send(std::string message) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            return false;
        sent.push_back(std::move(message));
        return true;
    }
    // The first close decides the code; a later one leaves it alone, so tests see why the session
    // really ended.
    void Close(WampCloseCode code) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (!closed)
            closeCode = code;
        closed = true;
    }
    // Empties the sink, so a following Take shows only what came since. Tests use it to prove that
    // nothing was sent.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(sent);
        return out;
    }
    // Looks at one message without removing any, and gives empty text past the end.
    std::string At(std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return i < sent.size() ? sent[i] : std::string();
    }
    // Drops the earlier messages along with the one it returns: calling it twice in a row gives
    // empty text the second time.
    std::string Last() {
        std::vector<std::string> all = Take();
        return all.empty() ? std::string() : all.back();
    }

    // Guards the three fields below against the router's calls from several threads. Tests read
    // closed and closeCode directly, which works because those tests run on one thread.
    std::mutex mutex;
    std::vector<std::string> sent;
    bool closed = false;
    std::optional<WampCloseCode> closeCode;
};

// The plug-in as the real one behaves: subscriptions answered and recorded, "demo/simple"
// answered from inside the call; with holdCalls, calls are kept for the test to answer.
class FakePlugin : public WampPluginPort {
public:
    // Keeps the id the router gave this connection; tests pass it back to FromPlugin when they
    // speak as the plug-in.
    void Open(std::uint64_t c) noexcept override { connection = c; }
    void Close(std::uint64_t c) noexcept override { closedConnection = c; }
    // Records the message, then answers by its type: SUBSCRIBE (32) with 33, UNSUBSCRIBE (34) with
    // 35 and CALL (48) with 50. It is noexcept, so an exception in here would end the whole test
    // program.
    void Deliver(std::uint64_t c, const std::string &message) noexcept override {
        Json::Value m = Parse(message);
        {
            // The lock ends before the router is entered again through FromPlugin. If that led to
            // another Deliver on this thread, a lock still held would block it for good.
            std::lock_guard<std::mutex> lock(mutex);
            delivered.push_back(message);
        }
        std::string id = std::to_string(m[1].asUInt64());
        switch (m[0].asInt()) {
        case 32:
            // Set before the answer is given: if the router sent an UNSUBSCRIBE from inside
            // FromPlugin, setting it afterwards would overwrite that call's false.
            subscribed = true;
            router->FromPlugin(c, "[33," + id + ",7814135367]");
            break;
        case 34:
            subscribed = false;
            router->FromPlugin(c, "[35," + id + "]");
            break;
        case 48:
            // The ids kept here are the router's own request ids, not the caller's, and they are
            // what a late answer must name.
            if (holdCalls) {
                std::lock_guard<std::mutex> lock(mutex);
                held.push_back(m[1].asUInt64());
            } else {
                // The odd blanks are deliberate input: the sessions are expected to get the
                // compact form, so the router has to write the message anew and not pass this text
                // through.
                router->FromPlugin(c, "[ 50, " + id + ", { } , [ \"Hey THere\" ] ] ");
            }
            break;
        default:
            break;
        }
    }
    // Uses the subscription number that Deliver hands out. The publication id is 1 each time,
    // which lets a test see that sessions get a different one.
    void Event(const std::string &args) {
        router->FromPlugin(connection, "[36,7814135367,1,{}," + args + "]");
    }

    // Not owned. It must be set before the router can call Deliver, which uses it without a check.
    WampRouter *router = nullptr;
    std::atomic<std::uint64_t> connection{0};
    std::uint64_t closedConnection = 0;
    // Atomic because Deliver sets it on whichever thread entered the router.
    std::atomic<bool> subscribed{false};
    bool holdCalls = false;
    std::mutex mutex;
    std::vector<std::string> delivered;
    std::vector<std::uint64_t> held;
};

// Gives each test a started router with small limits, and helpers that bring a session to a known
// state.
class Router : public ::testing::Test {
protected:
    explicit Router(WampRouterLimits limits = Limits()) : router(plugin, limits) {
        // The two objects point at each other, so the plug-in's side is joined up here, before
        // Start lets the router talk to it.
        plugin.router = &router;
        router.Start();
    }
    // Small enough that a handful of messages reaches each limit; what is not set here keeps its
    // default.
    static WampRouterLimits Limits() {
        WampRouterLimits limits;
        limits.sessions = 3;
        limits.subscriptions = 2;
        limits.pendingCalls = 2;
        limits.callTimeout = 1000ms;
        limits.cardHoldGrace = kGrace;
        return limits;
    }
    // Long, so that "within the grace" holds however slow the machine; its end is shown
    // by asking with a later time.
    static constexpr std::chrono::milliseconds kGrace = std::chrono::hours(1);

    struct Peer {
        std::shared_ptr<FakeSink> sink;
        WampRouter::SessionKey key;
    };
    // Connects a transport without sending HELLO, so the result does not yet count as a session.
    Peer Open(std::optional<std::string> origin = std::nullopt) {
        auto sink = std::make_shared<FakeSink>();
        return {sink, router.Open(sink, std::move(origin), "peer")};
    }
    // Opens and says HELLO, then expects WELCOME (2). Reading the reply with Last leaves the sink
    // empty, so a test starts with a clear sink.
    Peer Join(std::optional<std::string> origin = std::nullopt) {
        Peer p = Open(std::move(origin));
        router.Receive(p.key, "[1,\"realm1\",{}]", now);
        EXPECT_EQ(Parse(p.sink->Last())[0].asInt(), 2);
        return p;
    }
    // Returns the subscription id, the third item of SUBSCRIBED. The request id is 1 each time,
    // and the sink is emptied by reading the reply.
    std::uint64_t Subscribe(Peer &p, const std::string &topic = "ovk.nfc") {
        router.Receive(p.key, "[32,1,{},\"" + topic + "\"]", now);
        Json::Value reply = Parse(p.sink->Last());
        EXPECT_EQ(reply[0].asInt(), 33);
        return reply[2].asUInt64();
    }

    // The order of these two matters: the router is constructed with a reference to the plug-in
    // and is destroyed first, while the plug-in still exists.
    FakePlugin plugin;
    WampRouter router;
    // Taken once per test, so deadlines are exact sums: a call received at now runs out at now +
    // 1000ms.
    WampRouter::Clock::time_point now = WampRouter::Clock::now();
};

TEST(WampWelcome, HasRoles) {
    EXPECT_EQ(MakeWelcome(42), "[2,42,{\"roles\":{\"broker\":{},\"dealer\":{}}}]");
}

// The limits allow three sessions at once, so 200 rounds can pass only if each GOODBYE gives its
// place back.
TEST_F(Router, SessionIdsAreRandomWithinTwoToThe53) {
    std::set<std::uint64_t> ids;
    for (int i = 0; i < 200; ++i) {
        Peer p = Open();
        router.Receive(p.key, "[1,\"realm1\",{}]", now);
        Json::Value welcome = Parse(p.sink->Last());
        ASSERT_EQ(welcome[0].asInt(), 2);
        std::uint64_t id = welcome[1].asUInt64();
        EXPECT_GE(id, 1u);
        EXPECT_LE(id, kMaxWampId);
        ids.insert(id);
        router.Receive(p.key, "[6,{},\"wamp.close.close_realm\"]", now);
        // The router answers a client's GOODBYE with its own before it closes the transport.
        EXPECT_EQ(p.sink->Last(), "[6,{},\"wamp.close.goodbye_and_out\"]");
        EXPECT_EQ(p.sink->closeCode, WampCloseCode::Normal);
    }
    EXPECT_GT(ids.size(), 190u); // random, not a counter
}

// Both callers use request id 7 on purpose: the answers find their way only if the router gives
// each call an id of its own and puts the caller's back into the result.
TEST_F(Router, CallsAreAnsweredFromInsideThePluginCallWithTheCallersId) {
    Peer a = Join();
    Peer b = Join();
    router.Receive(a.key, "[48,7,{},\"demo/simple\"]", now);
    router.Receive(b.key, "[48,7,{},\"demo/simple\",[\"x\"],{\"k\":1}]", now);
    EXPECT_EQ(a.sink->Last(), "[50,7,{},[\"Hey THere\"]]");
    EXPECT_EQ(b.sink->Last(), "[50,7,{},[\"Hey THere\"]]");
    ASSERT_EQ(plugin.delivered.size(), 2u);
    Json::Value first = Parse(plugin.delivered[0]);
    Json::Value second = Parse(plugin.delivered[1]);
    EXPECT_NE(first[1].asUInt64(), second[1].asUInt64()); // the host's own ids
    EXPECT_EQ(first[4], Parse("[\"\"]"));                 // no Arguments: one empty text
    EXPECT_EQ(second[4], Parse("[\"x\"]"));
    EXPECT_EQ(second[5], Parse("{\"k\":1}"));
    // The answers came while Receive was still running, so no call may be left waiting.
    EXPECT_EQ(router.PendingCallCount(), 0u);
}

// Follows the router's single subscription at the plug-in while sessions come and go. It starts
// with the first subscription of any session and ends with the last one.
TEST_F(Router, PluginIsSubscribedWhileAnySessionIs) {
    Peer a = Join();
    Peer b = Join();
    std::uint64_t first = Subscribe(a);
    EXPECT_TRUE(plugin.subscribed);
    EXPECT_EQ(Subscribe(a), first); // the same topic again
    std::uint64_t other = Subscribe(a, "other");
    std::uint64_t theirs = Subscribe(b);
    // Ids differ by session as well as by topic: a and b both subscribed to "ovk.nfc" and still
    // hold different ids.
    EXPECT_EQ((std::set<std::uint64_t>{first, other, theirs}).size(), 3u);
    // Ends both of a's subscriptions without an UNSUBSCRIBE from a; b's keeps the plug-in
    // subscribed.
    router.Closed(a.key);
    EXPECT_TRUE(plugin.subscribed);
    router.Receive(b.key, "[34,2," + std::to_string(first) + "]", now); // not b's
    // The ERROR names the refused type, 34, and the request id, 2, so the client can match it to
    // what it sent.
    EXPECT_EQ(b.sink->Last(), "[8,34,2,{},\"wamp.error.no_such_subscription\"]");
    router.Receive(b.key, "[34,3," + std::to_string(theirs) + "]", now);
    EXPECT_EQ(b.sink->Last(), "[35,3]");
    EXPECT_FALSE(plugin.subscribed);
    // One SUBSCRIBE and one UNSUBSCRIBE reached the plug-in, nothing else.
    ASSERT_EQ(plugin.delivered.size(), 2u);
    EXPECT_EQ(Parse(plugin.delivered[0])[0].asInt(), 32);
    EXPECT_EQ(Parse(plugin.delivered[1])[0].asInt(), 34);
}

// Three sessions subscribe to the same topic, but an event reaches only those whose origin is the
// one that enabled events. No Origin at all counts as an origin of its own.
TEST_F(Router, EventsGoToTheSubscribedSessionsOfTheEnablingOrigin) {
    Peer bank = Join(std::string("https://bank.example"));
    Peer none = Join();
    Peer shop = Join(std::string("https://shop.example"));
    std::uint64_t bankSub = Subscribe(bank);
    Subscribe(none);
    Subscribe(shop);
    plugin.Event("[\"nfcevent:1\",\"\"]");
    EXPECT_TRUE(bank.sink->Take().empty()); // nobody enabled NFC events yet
    router.SetEventOrigin(std::string("https://bank.example"));
    plugin.Event("[\"nfcevent:1\",\"QUJD\"]");
    Json::Value event = Parse(bank.sink->Last());
    EXPECT_EQ(event[0].asInt(), 36);
    // The router puts in the session's own subscription id and a publication id of its own, and
    // leaves the arguments as they came.
    EXPECT_EQ(event[1].asUInt64(), bankSub);
    EXPECT_NE(event[2].asUInt64(), 1u);
    EXPECT_EQ(event[4], Parse("[\"nfcevent:1\",\"QUJD\"]"));
    EXPECT_TRUE(none.sink->Take().empty());
    EXPECT_TRUE(shop.sink->Take().empty());
    // While an enabling is in the plug-in, nobody gets them.
    router.HoldEvents();
    plugin.Event("[\"nfcevent:2\",\"\"]");
    router.ReleaseEvents();
    // An event that arrives during the hold is dropped, not kept for later: nothing turns up after
    // the release.
    EXPECT_TRUE(bank.sink->Take().empty());
    router.SetEventOrigin(std::nullopt); // enabled without Origin
    plugin.Event("[\"nfcevent:2\",\"\"]");
    EXPECT_TRUE(bank.sink->Take().empty());
    EXPECT_EQ(Parse(none.sink->Last())[0].asInt(), 36);
    // Clearing differs from setting an empty origin: after this nobody gets events, not even the
    // sessions without Origin.
    router.ClearEventOrigin();
    plugin.Event("[\"nfcevent:2\",\"\"]");
    EXPECT_TRUE(none.sink->Take().empty());
}

// What the admin event stream is told of each EVENT.
class CardEvents : public WampRouterObserver {
public:
    // One report to the observer. Since origin is empty both when nobody enabled events and when a
    // caller without Origin did, originSet is needed to tell the two apart.
    struct Seen {
        std::optional<std::string> origin;
        bool originSet;
        bool held;
        std::size_t deliveredTo;
        // Lets EXPECT_EQ compare the whole list of reports in order.
        bool operator==(const Seen &o) const {
            return origin == o.origin && originSet == o.originSet && held == o.held &&
                   deliveredTo == o.deliveredTo;
        }
    };
    void CardEvent(const Json::Value &, const std::optional<std::string> &origin, bool originSet,
                   bool held, std::size_t deliveredTo) override {
        seen.push_back({origin, originSet, held, deliveredTo});
    }
    std::vector<Seen> seen;
};

TEST_F(Router, CardEventsNameTheEnablingOriginWhoeverGetsThem) {
    CardEvents observer;
    router.SetObserver(&observer);
    const std::string bank = "https://bank.example";
    plugin.Event(R"(["nfcevent:1",""])"); // nobody enabled them
    router.SetEventOrigin(bank);
    plugin.Event(R"(["nfcevent:1",""])"); // enabled, but no session subscribed
    Peer p = Join(bank);
    Subscribe(p);
    router.HoldEvents();
    plugin.Event(R"(["nfcevent:1",""])");
    router.ReleaseEvents();
    plugin.Event(R"(["nfcevent:1",""])");
    // The observer is a local that goes before the fixture's router does, so the router must let
    // go of its pointer here.
    router.SetObserver(nullptr);
    // One row for each event above: not enabled, enabled with no subscriber, held while a
    // subscriber is there, and delivered to one session. The observer is told in all four cases,
    // even when no session gets the event.
    std::vector<CardEvents::Seen> expected = {{std::nullopt, false, false, 0},
                                              {bank, true, false, 0},
                                              {bank, true, true, 0},
                                              {bank, true, false, 1}};
    EXPECT_EQ(observer.seen, expected);
}

// Call a starts at 0 ms and b at 500 ms with a timeout of 1000 ms, so a is still open at 999 ms,
// ends at 1000 ms, and b is left until a later check.
TEST_F(Router, UnansweredCallsAreCanceledOnceAndLateAnswersDropped) {
    plugin.holdCalls = true;
    Peer a = Join();
    Peer b = Join();
    router.Receive(a.key, "[48,5,{},\"demo/simple\",[\"x\"]]", now);
    router.Receive(b.key, "[48,6,{},\"demo/simple\",[\"x\"]]", now + 500ms);
    a.sink->Take();
    b.sink->Take();
    router.ExpireCalls(now + 999ms);
    EXPECT_TRUE(a.sink->Take().empty());
    router.ExpireCalls(now + 1000ms);
    EXPECT_EQ(a.sink->Take(), std::vector<std::string>{"[8,48,5,{},\"wamp.error.canceled\"]"});
    EXPECT_TRUE(b.sink->Take().empty());
    router.ExpireCalls(now + 5000ms);
    // A second check after b's end must not send its error again; the sink below holds one message
    // for both calls of ExpireCalls.
    router.ExpireCalls(now + 6000ms);
    EXPECT_EQ(b.sink->Take(), std::vector<std::string>{"[8,48,6,{},\"wamp.error.canceled\"]"});
    // The plug-in now answers both calls by the router's ids. Neither call is pending any more, so
    // the answers go nowhere.
    for (std::uint64_t id : plugin.held)
        router.FromPlugin(plugin.connection, "[50," + std::to_string(id) + ",{},[\"late\"]]");
    EXPECT_TRUE(a.sink->Take().empty());
    EXPECT_TRUE(b.sink->Take().empty());
    EXPECT_EQ(router.PendingCallCount(), 0u);
}

// Fills each limit of the fixture in turn, then goes one past it. Too many subscriptions or calls
// cost an ERROR and the session goes on, while one session too many is refused with an ABORT and
// closed.
TEST_F(Router, LimitsAtAndPast) {
    plugin.holdCalls = true;
    Peer a = Join();
    Subscribe(a, "one");
    Subscribe(a, "two");
    router.Receive(a.key, "[32,9,{},\"three\"]", now);
    EXPECT_EQ(a.sink->Last(), "[8,32,9,{},\"ovkhost.error.too_many_subscriptions\"]");
    // The plug-in holds its answers, so these two calls stay pending and use up the limit of 2.
    router.Receive(a.key, "[48,1,{},\"p\"]", now);
    router.Receive(a.key, "[48,2,{},\"p\"]", now);
    EXPECT_TRUE(a.sink->Take().empty());
    router.Receive(a.key, "[48,3,{},\"p\"]", now);
    EXPECT_EQ(a.sink->Last(), "[8,48,3,{},\"ovkhost.error.too_many_calls\"]");
    Join();
    Join();
    Peer fourth = Open();
    router.Receive(fourth.key, "[1,\"realm1\",{}]", now);
    // The third item of an ABORT is its reason.
    EXPECT_EQ(Parse(fourth.sink->Last())[2].asString(), "ovkhost.error.too_many_sessions");
    EXPECT_TRUE(fourth.sink->closed);
    // Closing a frees its place and drops its two pending calls, which nobody could be told about
    // any more.
    router.Closed(a.key);
    EXPECT_EQ(router.PendingCallCount(), 0u);
    Join(); // room again
}

// Needs a limit per origin that the fixture does not set, so it builds its own router: 4 places,
// of which one origin may take 2.
TEST(RouterShares, OneOriginHoldsItsShareOfTheSessions) {
    FakePlugin plugin;
    WampRouterLimits limits;
    limits.sessions = 4;
    limits.sessionsPerOrigin = 2;
    WampRouter router(plugin, limits);
    plugin.router = &router;
    router.Start();
    const std::optional<std::string> bank = "https://bank.example", shop = "https://shop.example";
    std::vector<std::shared_ptr<FakeSink>> sinks;
    // Tries to join and returns the key with either "welcome" or the reason from the ABORT. The
    // sink is kept in sinks, so sinks.back() is the transport of the latest attempt.
    auto join = [&](const std::optional<std::string> &origin) {
        auto sink = std::make_shared<FakeSink>();
        sinks.push_back(sink);
        auto key = router.Open(sink, origin, "peer");
        router.Receive(key, "[1,\"realm1\",{}]");
        Json::Value reply = Parse(sink->Last());
        return std::make_pair(key,
                              reply[0].asInt() == 2 ? std::string("welcome") : reply[2].asString());
    };
    auto first = join(shop);
    EXPECT_EQ(first.second, "welcome");
    EXPECT_EQ(join(shop).second, "welcome");
    // Refused although two of the four places are still free: shop's share is used up.
    EXPECT_EQ(join(shop).second, "ovkhost.error.too_many_sessions");
    EXPECT_TRUE(sinks.back()->closed);
    EXPECT_EQ(join(bank).second, "welcome");
    EXPECT_EQ(join(std::nullopt).second, "welcome"); // callers without Origin: one more origin
    EXPECT_EQ(join(bank).second, "ovkhost.error.too_many_sessions"); // all four taken
    // Sessions without Origin are listed under the empty key.
    EXPECT_EQ(router.SessionsByOrigin(),
              (std::map<std::string, std::size_t>{{"", 1}, {*bank, 1}, {*shop, 2}}));
    router.Closed(first.first);
    // The closed session gives back both a place and a part of shop's share, which brings the
    // total to 4 again.
    EXPECT_EQ(join(shop).second, "welcome");
    EXPECT_EQ(router.SessionCount(), 4u);
}

// Card events are held against other origins while the one that enabled them has a joined session,
// and for a grace period after its last one closes.
TEST_F(Router, CardEventsAreHeldWhileASessionOfTheEnablerIsOpen) {
    const std::optional<std::string> bank = "https://bank.example", shop = "https://shop.example";
    // Asks as of the current time; the calls with a second argument ask as of a later moment.
    auto heldFrom = [&](const std::optional<std::string> &origin) {
        return router.CardEventsHeldFrom(origin);
    };
    EXPECT_FALSE(heldFrom(shop)); // nobody enabled them
    router.SetEventOrigin(bank);
    EXPECT_FALSE(heldFrom(shop)); // enabled, but no page of bank is open
    Peer upgraded = Open(bank);
    EXPECT_FALSE(heldFrom(shop)); // an upgrade without HELLO is no session
    Peer tab = Join(bank);
    Peer second = Join(bank);
    EXPECT_TRUE(heldFrom(shop));
    EXPECT_TRUE(heldFrom(std::nullopt));
    EXPECT_FALSE(heldFrom(bank)); // its own tabs share them
    WampRouter::CardEventOwner owner = router.CardEvents();
    EXPECT_TRUE(owner.enabled && owner.held);
    EXPECT_EQ(owner.origin, bank);
    router.Closed(tab.key);
    // One of bank's two sessions is closed and the other still holds the events.
    EXPECT_TRUE(heldFrom(shop)); // until its last session ends
    router.Closed(second.key);
    // And for the grace after it, for a reload or a reconnect.
    EXPECT_TRUE(heldFrom(shop));
    EXPECT_TRUE(router.CardEvents().inGrace);
    // Taken after the close, so it lies at least a full grace past it. The grace is an hour, so
    // the checks above stay within it even on a slow machine.
    const auto afterGrace = WampRouter::Clock::now() + kGrace;
    EXPECT_FALSE(router.CardEventsHeldFrom(shop, afterGrace));
    EXPECT_FALSE(router.CardEvents(afterGrace).held);
    // The end of the grace lifts the hold but does not forget who enabled the events.
    EXPECT_EQ(router.CardEvents(afterGrace).origin, bank); // bank's until the next enabling
    Peer back = Join(bank);
    // A new session of bank takes up the hold again without enabling anew, since bank is still the
    // owner.
    EXPECT_TRUE(heldFrom(shop));
    router.ClearEventOrigin(); // bank's own disabling
    EXPECT_FALSE(heldFrom(shop));
    EXPECT_FALSE(router.CardEvents().enabled);
    // Enabled without Origin: held for the sessions without Origin, from every origin.
    router.SetEventOrigin(std::nullopt);
    Peer local = Join();
    EXPECT_TRUE(heldFrom(bank));
    // The holder is now the group of callers without Origin, so they are not held off from their
    // own events, while bank is.
    EXPECT_FALSE(heldFrom(std::nullopt));
    (void)upgraded, (void)back, (void)local;
}

// Covers how the grace period starts, is interrupted by a returning session, starts again and is
// ended.
TEST_F(Router, TheHolderComingBackWithinTheGraceKeepsTheCardEvents) {
    const std::optional<std::string> bank = "https://bank.example", shop = "https://shop.example";
    // A function and not a fixed value, because it has to be worked out after the close it is
    // compared with: a time taken before a later close would still fall inside that close's grace.
    const auto later = [] { return WampRouter::Clock::now() + kGrace; };
    router.SetEventOrigin(bank);
    Peer tab = Join(bank);
    router.Closed(tab.key);
    EXPECT_TRUE(router.CardEventsHeldFrom(shop));
    // The reloaded page's session: held as before, with no end while it is open.
    Peer reloaded = Join(bank);
    EXPECT_FALSE(router.CardEvents().inGrace);
    // With a session open the hold has no end, so even a time past the first grace finds it in
    // place.
    EXPECT_TRUE(router.CardEventsHeldFrom(shop, later()));
    // Its next close starts a grace of its own; enabling again meanwhile keeps it.
    router.Closed(reloaded.key);
    router.SetEventOrigin(bank);
    EXPECT_TRUE(router.CardEventsHeldFrom(shop));
    // Enabling again kept the running grace but did not make it endless.
    EXPECT_FALSE(router.CardEventsHeldFrom(shop, later()));
    // A session of another origin does not extend bank's hold.
    Peer other = Join(shop);
    EXPECT_FALSE(router.CardEventsHeldFrom(shop, later()));
    // Bank's own disabling ends the grace at once.
    router.ClearEventOrigin();
    // No time has to pass here: the hold is gone although the hour since the last close is far
    // from over.
    EXPECT_FALSE(router.CardEventsHeldFrom(shop));
    // The next holder starts afresh: no grace left over from bank.
    router.SetEventOrigin(bank);
    // Bank has no session open, and its earlier close no longer counts, so enabling alone holds
    // nothing.
    EXPECT_FALSE(router.CardEventsHeldFrom(shop));
    (void)other;
}

// An observer whose reader of card events comes and goes.
class Watcher : public WampRouterObserver {
public:
    // Only reports the flag. The router is told to look at it again through WatchersChanged, so
    // tests change the flag first and call that after.
    bool WatchesCardEvents() const override { return watching; }
    void CardEvent(const Json::Value &, const std::optional<std::string> &, bool, bool,
                   std::size_t) override {
        ++seen;
    }
    // Atomic so that it can be read on another thread than the one that changes it.
    std::atomic<bool> watching{false};
    int seen = 0;
};

// An interested observer counts like a subscribed session: the router stays subscribed at the
// plug-in as long as there is either.
TEST_F(Router, PluginPublishesWhileTheObserverWatchesWithoutSessions) {
    Watcher watcher;
    router.SetObserver(&watcher);
    watcher.watching = true;
    router.WatchersChanged();
    EXPECT_TRUE(plugin.subscribed);
    plugin.Event(R"(["nfcevent:1",""])");
    // No origin enabled events and no session exists, yet the observer gets the event.
    EXPECT_EQ(watcher.seen, 1);
    // A session's subscription comes and goes; the plug-in stays subscribed for the watcher.
    Peer p = Join();
    std::uint64_t sub = Subscribe(p);
    router.Receive(p.key, "[34,2," + std::to_string(sub) + "]", now);
    // The session's own subscription is gone by now; the watcher alone keeps the plug-in
    // publishing.
    EXPECT_TRUE(plugin.subscribed);
    watcher.watching = false;
    router.WatchersChanged();
    EXPECT_FALSE(plugin.subscribed);
    // Watcher is a local that ends before the router does, so its pointer is withdrawn.
    router.SetObserver(nullptr);
    // One SUBSCRIBE and one UNSUBSCRIBE, whatever came between.
    std::vector<int> types;
    for (const std::string &m : plugin.delivered)
        types.push_back(Parse(m)[0].asInt());
    EXPECT_EQ(types, (std::vector<int>{32, 34}));
}

TEST_F(Router, ProtocolViolationsAbortAndClose) {
    // The cases cover text that is no JSON array, a type that is no integer, a second HELLO,
    // request ids outside 1 to 2^53 (0, 2^53 + 1 and 1.5), fields of the wrong kind or number,
    // types a client may not send, a type past the signed 64-bit range, and text after the
    // message.
    const char *cases[] = {"",
                           "x",
                           "[]",
                           "{}",
                           "[\"1\"]",
                           "[1.0,1]",
                           "[1,\"realm1\",{}]",
                           "[48,0,{},\"p\"]",
                           "[48,9007199254740993,{},\"p\"]",
                           "[48,1.5,{},\"p\"]",
                           "[48,1,{},5]",
                           "[48,1,{},\"p\",{}]",
                           "[32,1,{}]",
                           "[34,1,\"s\"]",
                           "[6,{}]",
                           "[8,48,1,{},\"e\"]",
                           "[50,1,{}]",
                           "[-1,1]",
                           "[18446744073709551615,1]",
                           "[48,1,{},\"p\"] x"};
    for (const char *text : cases) {
        // A violation ends the session, so each case needs a fresh one. With three places and
        // twenty cases, this also shows that an aborted session gives its place back.
        Peer p = Join();
        router.Receive(p.key, text, now);
        Json::Value abort = Parse(p.sink->Last());
        EXPECT_EQ(abort[0].asInt(), 3) << text;
        EXPECT_EQ(abort[2].asString(), kWampProtocolViolation) << text;
        EXPECT_EQ(p.sink->closeCode, WampCloseCode::Normal) << text;
        // The router no longer knows the key after the ABORT.
        EXPECT_FALSE(router.StateOf(p.key)) << text;
    }
    // None of the calls and subscriptions above got as far as the plug-in.
    EXPECT_TRUE(plugin.delivered.empty());
}

// Shutdown tells a joined session GOODBYE and returns true, which means its answer is awaited; the
// transport stays open until that answer or ShutdownWaitOver. A transport that never joined has
// nothing to wait for and is closed at once.
TEST_F(Router, ShutdownWaitsForTheClientsGoodbye) {
    Peer answering = Join();
    Peer silent = Join();
    Peer unjoined = Open();
    Subscribe(answering);
    router.SetEventOrigin(std::nullopt);
    EXPECT_TRUE(router.Shutdown(answering.key));
    EXPECT_TRUE(router.Shutdown(silent.key));
    EXPECT_FALSE(router.Shutdown(unjoined.key));
    EXPECT_EQ(unjoined.sink->closeCode, WampCloseCode::GoingAway);
    EXPECT_EQ(answering.sink->Last(), "[6,{},\"wamp.close.system_shutdown\"]");
    EXPECT_FALSE(plugin.subscribed); // no events after the host's GOODBYE
    plugin.Event("[\"nfcevent:1\",\"\"]");
    router.Receive(answering.key, "[48,1,{},\"demo/simple\"]", now); // late: ignored
    EXPECT_TRUE(answering.sink->Take().empty());
    router.Receive(answering.key, "[6,{},\"wamp.close.goodbye_and_out\"]", now);
    // The close code is GoingAway and not the Normal that a client's own GOODBYE gets, because the
    // host began this one.
    EXPECT_EQ(answering.sink->closeCode, WampCloseCode::GoingAway);
    EXPECT_TRUE(answering.sink->Take().empty()); // no GOODBYE to a GOODBYE's answer
    EXPECT_FALSE(silent.sink->closed);
    // Stands for the caller's timer running out on a client that does not answer.
    router.ShutdownWaitOver(silent.key);
    EXPECT_EQ(silent.sink->closeCode, WampCloseCode::GoingAway);
    router.Finish();
    // Finish closes the plug-in's connection under the same id that it was opened with.
    EXPECT_EQ(plugin.closedConnection, plugin.connection);
}

// The table itself: each type once, found by its code, its fields as long as its greatest
// length, the ones that may be left out a message's Arguments and ArgumentsKw.
TEST(WampMessages, EachTypeIsDescribedOnceAndFoundByItsCode) {
    std::set<std::int64_t> codes;
    for (const WampMessageShape &shape : kWampMessages) {
        SCOPED_TRACE(shape.name);
        // insert reports false for a code that is already in the set, which is how a type listed
        // twice shows up.
        EXPECT_TRUE(codes.insert(shape.code).second);
        // Compares addresses: the lookup must return the table's own entry, not an equal one.
        EXPECT_EQ(FindWampMessage(shape.code), &shape);
        // The lengths count the type code too, so a message of length n has n - 1 fields, and the
        // longest one has kMaxWampFields + 1 items.
        ASSERT_GE(shape.minLength, 2u);
        ASSERT_LE(shape.minLength, shape.maxLength);
        ASSERT_LE(shape.maxLength, kMaxWampFields + 1);
        // fields[i] describes item i + 1 of the message. RESULT has at most 5 items, so its fields
        // 0 to 3 have names and the places after them must be empty.
        for (std::size_t i = 0; i < kMaxWampFields; ++i)
            EXPECT_EQ(shape.fields[i].name != nullptr, i + 1 < shape.maxLength) << i;
        // Optional fields come as a pair at the end. RESULT has 3 to 5 items, so its list is
        // fields[2] and its dictionary is fields[3].
        if (shape.maxLength > shape.minLength) {
            ASSERT_EQ(shape.maxLength - shape.minLength, 2u);
            EXPECT_EQ(shape.fields[shape.minLength - 1].kind, WampField::List);
            EXPECT_EQ(shape.fields[shape.minLength].kind, WampField::Dict);
        }
    }
    // Codes below, between and above those of the table, which must find nothing.
    for (std::int64_t code : {-1, 0, 7, 9, 71, 1000})
        EXPECT_EQ(FindWampMessage(code), nullptr) << code;
    // The shapes the router's log lines and ABORTs name.
    const std::map<std::int64_t, std::string> texts = {
        {wamp::kHello, "HELLO is [1, Realm, Details]"},
        {wamp::kGoodbye, "GOODBYE is [6, Details, Reason]"},
        {wamp::kPublish, "PUBLISH is [16, Request, Options, Topic, Arguments?, ArgumentsKw?]"},
        {wamp::kSubscribe, "SUBSCRIBE is [32, Request, Options, Topic]"},
        {wamp::kUnsubscribe, "UNSUBSCRIBE is [34, Request, Subscription]"},
        {wamp::kCall, "CALL is [48, Request, Options, Procedure, Arguments?, ArgumentsKw?]"},
        {wamp::kEvent, "EVENT is [36, Subscription, Publication, Details, Arguments?, "
                       "ArgumentsKw?]"},
        {wamp::kResult, "RESULT is [50, Request, Details, Arguments?, ArgumentsKw?]"},
        {wamp::kError, "ERROR is [8, Type, Request, Details, Error, Arguments?, ArgumentsKw?]"}};
    for (const auto &[code, text] : texts)
        EXPECT_EQ(ShapeText(WampMessage(code)), text);
}

// A message of shape at its greatest length, its fields of their kinds; with wrong, the
// field at that place of another kind.
std::string Shaped(const WampMessageShape &shape, std::size_t length, std::size_t wrong = 0) {
    // The length counts the type code, so fields begin at i = 1. That is also why wrong = 0 can
    // mean that no field is wrong. SUBSCRIBE at length 4 gives [32,1,{},"demo/simple"], and with
    // wrong = 3 its topic becomes {}.
    std::string text = "[" + std::to_string(shape.code);
    for (std::size_t i = 1; i < length; ++i) {
        WampField kind = shape.fields[i - 1].kind;
        // A string replaces any other kind, and a dictionary replaces a string, so the value at
        // that place never fits.
        if (i == wrong)
            kind = kind == WampField::Uri ? WampField::Dict : WampField::Uri;
        // Indexed by the number of the kind, so the values must stand in the order of WampField's
        // enumerators.
        const char *values[] = {"1", "48", "\"demo/simple\"", "{}", "[\"x\"]"};
        text += std::string(",") + values[static_cast<int>(kind)];
    }
    return text + "]";
}

// What a joined client gets for each type of the table, in its shape, cut short, or with a
// field of the wrong kind; and what the plug-in's messages of each type come to.
TEST_F(Router, EachTypeOfTheTableIsTakenOrRefusedByItsShape) {
    // Violation means an ABORT even for a well-formed message; Taken means none, with the shape
    // checked as well. RoleRefused and Ends also bring no ABORT, and their broken shapes are not
    // tried here.
    enum Outcome { Violation, Taken, RoleRefused, Ends };
    const std::map<std::int64_t, Outcome> fromClients = {
        {wamp::kHello, Violation},      {wamp::kAbort, Ends},
        {wamp::kGoodbye, Taken},        {wamp::kAuthenticate, Violation},
        {wamp::kError, Violation},      {wamp::kPublish, Taken},
        {wamp::kSubscribe, Taken},      {wamp::kUnsubscribe, Taken},
        {wamp::kCall, Taken},           {wamp::kCancel, RoleRefused},
        {wamp::kRegister, RoleRefused}, {wamp::kUnregister, RoleRefused},
        {wamp::kYield, RoleRefused}};
    // Sends one message in a session of its own and returns "message / reason" of the ABORT, or
    // empty text when the last thing sent was something else or nothing.
    auto abortOf = [&](const std::string &text) {
        Peer p = Join();
        router.Receive(p.key, text, now);
        std::vector<std::string> sent = p.sink->Take();
        // Frees the place; the fixture allows three sessions at once and this runs many times
        // over.
        router.Closed(p.key);
        Json::Value last = sent.empty() ? Json::Value() : Parse(sent.back());
        return last.isArray() && last[0].asInt() == wamp::kAbort
                   ? last[1]["message"].asString() + " / " + last[2].asString()
                   : std::string();
    };
    const std::string violation = std::string(" / ") + kWampProtocolViolation;
    for (const WampMessageShape &shape : kWampMessages) {
        SCOPED_TRACE(shape.name);
        auto outcome = fromClients.find(shape.code);
        // The map above must name exactly the types that the table lets a client send, so a new
        // type in one and not the other stops the test here.
        ASSERT_EQ(outcome != fromClients.end(), SentBy(shape, WampSender::Client));
        const std::string whole = Shaped(shape, shape.maxLength);
        if (outcome == fromClients.end() || outcome->second == Violation) {
            std::string why = shape.code == wamp::kHello
                                  ? "HELLO inside a session"
                                  : "message type " + std::to_string(shape.code) +
                                        " is not one a client sends here";
            EXPECT_EQ(abortOf(whole), why + violation);
            continue;
        }
        EXPECT_EQ(abortOf(whole), "") << whole;
        if (outcome->second != Taken)
            continue;
        // Cut short, or any field of the wrong kind: the message's own shape is the answer.
        const std::string why = shape.code == wamp::kUnsubscribe
                                    ? ShapeText(shape) + " with ids from 1 to 2^53"
                                    : ShapeText(shape);
        // One item short of the least length, so a required field is missing.
        EXPECT_EQ(abortOf(Shaped(shape, shape.minLength - 1)), why + violation);
        for (std::size_t wrong = 1; wrong < shape.maxLength; ++wrong) {
            const std::string text = Shaped(shape, shape.maxLength, wrong);
            // A bad request id is answered with a text of its own, ahead of the shape. This
            // concerns the first field when it is an id, as in CALL; a bad Subscription in
            // UNSUBSCRIBE gets the text about the shape.
            const bool requestId =
                wrong == 1 && shape.fields[0].kind == WampField::Id && shape.code != wamp::kGoodbye;
            EXPECT_EQ(abortOf(text),
                      (requestId ? "a request id must be an integer from 1 to 2^53" : why) +
                          violation)
                << text;
        }
    }
    // The plug-in: what the host routes is taken, anything else dropped, and nothing
    // reaches a session but the answers of its own calls.
    Peer p = Join();
    for (const WampMessageShape &shape : kWampMessages) {
        const bool routed = shape.code == wamp::kEvent || shape.code == wamp::kResult ||
                            shape.code == wamp::kError || shape.code == wamp::kSubscribed ||
                            shape.code == wamp::kUnsubscribed;
        // FromPlugin returns whether the message was taken. These are well formed but answer
        // nothing the router asked, so being taken must still not send anything to p.
        EXPECT_EQ(router.FromPlugin(plugin.connection, Shaped(shape, shape.maxLength)), routed)
            << shape.name;
    }
    EXPECT_TRUE(p.sink->Take().empty());
}

// An ERROR of the plug-in whose type is past what a signed integer holds is no answer to a
// call: it is taken as a refusal of the host's subscription request, and nothing throws.
TEST_F(Router, APluginErrorOfAnyIntegerTypeIsRead) {
    // 18446744073709551615 is 2^64 - 1, twice what a signed 64-bit integer reaches, and -48 must
    // not be mistaken for CALL's 48.
    Peer p = Join();
    EXPECT_TRUE(router.FromPlugin(plugin.connection, "[8,18446744073709551615,1,{},\"e\"]"));
    EXPECT_TRUE(router.FromPlugin(plugin.connection, "[8,-48,1,{},\"e\"]"));
    EXPECT_TRUE(p.sink->Take().empty());
}

// Sessions subscribing, calling and leaving on several threads while the plug-in
// publishes from its own and answers from inside the calls: no deadlock, no race (run it
// under -DOVK_SANITIZE=thread), and at the end the plug-in's subscription is the router's.
TEST(RouterThreads, ConcurrentSessionsCallsAndEvents) {
    FakePlugin plugin;
    WampRouterLimits limits;
    WampRouter router(plugin, limits);
    plugin.router = &router;
    router.Start();
    // The sessions below have no Origin, so this makes the published events go to them and not be
    // dropped.
    router.SetEventOrigin(std::nullopt);
    std::atomic<bool> stop{false};
    std::thread events([&] {
        while (!stop)
            plugin.Event("[\"nfcevent:1\",\"\"]");
    });
    // Four threads run 300 rounds each, and each round is a whole session with its own sink:
    // HELLO, SUBSCRIBE, CALL, perhaps UNSUBSCRIBE and GOODBYE, then the close.
    std::vector<std::thread> sessions;
    for (int t = 0; t < 4; ++t) {
        sessions.emplace_back([&, t] {
            for (int round = 0; round < 300; ++round) {
                auto sink = std::make_shared<FakeSink>();
                auto key = router.Open(sink, std::nullopt, "peer");
                auto now = WampRouter::Clock::now();
                router.Receive(key, "[1,\"r\",{}]", now);
                router.Receive(key, "[32,1,{},\"t\"]", now);
                router.Receive(key, "[48,2,{},\"demo/simple\"]", now);
                // About a third of the rounds unsubscribe, a different third on neighbouring
                // threads, so subscriptions end both by request and by the close. The id is read
                // with At(1), the message after WELCOME, because Last would return whichever
                // result or event came in last.
                if ((round + t) % 3 == 0)
                    router.Receive(
                        key, "[34,3," + std::to_string(Parse(sink->At(1))[2].asUInt64()) + "]",
                        now);
                // Half the sessions say GOODBYE and the others just vanish. Closed follows in both
                // cases, so it must cope with a session that has already ended.
                if (round % 2)
                    router.Receive(key, "[6,{},\"wamp.close.close_realm\"]", now);
                router.Closed(key);
                sink->Take();
            }
        });
    }
    // The sessions are joined before the publisher is stopped, so events keep coming for as long
    // as any session runs.
    for (auto &t : sessions)
        t.join();
    stop = true;
    events.join();
    EXPECT_FALSE(router.AnySubscription());
    // Both sides must agree: had a SUBSCRIBE and an UNSUBSCRIBE from different threads reached the
    // plug-in in the wrong order, it would still be subscribed here.
    EXPECT_FALSE(plugin.subscribed);
    EXPECT_EQ(router.SessionCount(), 0u);
    EXPECT_EQ(router.PendingCallCount(), 0u);
}

} // namespace
} // namespace ovkhost
