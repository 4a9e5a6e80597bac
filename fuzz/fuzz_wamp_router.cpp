// The host's WAMP router: several sessions' messages interleaved with a stand-in plug-in's
// answers and events, origins set and held, time passing and sessions closing at any
// point. Sessions speak JSON or MessagePack: a MessagePack session is sent the MessagePack
// form of each message, or the raw bytes themselves, through the transport's own reading
// of frames. The input is a list of steps; each starts with an operation byte, and the
// bytes after it choose what it does (see Step). Missing bytes read as 0.
//
// Checked after every step and at the end, beyond "no crash, no leak, no sanitizer
// report":
// - a session's transport gets nothing once it was closed or has gone, nothing after an
//   ABORT or GOODBYE, and a Close right after either;
// - every message to a session is of a type a router sends, every message to the plug-in
//   of one a client sends (always on the host's connection), each in its type's shape
//   (host/router/wamp_messages.h), its ids in 1..2^53;
//   a MessagePack session's has a MessagePack form that reads back as the same message;
// - an EVENT goes only under a subscription its session holds, to a session of the origin
//   that enabled events, never while an enabling is in the plug-in;
// - a call is answered at most once per CALL sent with its id, and at the end every call a
//   session still open sent while joined has been answered exactly once;
// - the plug-in is subscribed exactly when some session is; the sessions stay within
//   their limit.
#include "host/router/wamp_router.h"

#include <json/json.h>

#include "host/router/wamp_msgpack.h"
#include "host/router/wamp_serialization.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ovkhost::WampRouter;

constexpr std::size_t kSlots = 6;
constexpr std::uint64_t kMaxId = ovkhost::kMaxWampId;
const std::array<const char *, 2> kOrigins = {"https://bank.example", "https://shop.example"};

[[noreturn]] void Fail(const std::string &what) {
    std::fprintf(stderr, "fuzz_wamp_router: %s\n", what.c_str());
    std::abort();
}

void Check(bool condition, const std::string &what) {
    if (!condition)
        Fail(what);
}

std::optional<Json::Value> ParseJson(const std::string &text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors))
            return std::nullopt;
    } catch (const std::exception &) {
        return std::nullopt;
    }
    return root;
}

bool IsId(const Json::Value &v) {
    return (v.type() == Json::intValue || v.type() == Json::uintValue) && v.asInt64() >= 1 &&
           v.asUInt64() <= kMaxId;
}

// A well-formed message the router sent: of a type the table lets a router (to a session)
// or a client (to the plug-in) send, in that type's shape. Returns it parsed.
Json::Value CheckedMessage(const std::string &text, const std::string &to,
                           ovkhost::WampSender side) {
    std::optional<Json::Value> m = ParseJson(text);
    Check(m && m->isArray() && !m->empty() && m->get(0u, Json::Value()).isIntegral(),
          "not a WAMP message to " + to + ": " + text);
    const Json::Value &v = *m;
    const ovkhost::WampMessageShape *shape = ovkhost::FindWampMessage(v[0].asInt());
    Check(shape && ovkhost::SentBy(*shape, side), "unexpected message type to " + to + ": " + text);
    Check(v.size() <= shape->maxLength && ovkhost::FitsShape(v, *shape),
          "not of the shape " + ovkhost::ShapeText(*shape) + " to " + to + ": " + text);
    return v;
}

// A message of the table's shape, its fields of their kinds unless how says to put one
// of the wrong kind; as many of its optional fields as how says.
std::string Shaped(const ovkhost::WampMessageShape &shape, const std::string &id,
                   std::uint8_t how) {
    std::size_t length = shape.minLength + how % (shape.maxLength - shape.minLength + 1);
    std::size_t wrong = how & 0x80 ? 1 + (how / 4) % (length - 1) : 0;
    std::string text = "[" + std::to_string(shape.code);
    for (std::size_t i = 1; i < length; ++i) {
        ovkhost::WampField kind = shape.fields[i - 1].kind;
        if (i == wrong)
            kind = kind == ovkhost::WampField::Dict ? ovkhost::WampField::List
                                                    : ovkhost::WampField::Dict;
        switch (kind) {
        case ovkhost::WampField::Id:
            text += "," + id;
            break;
        case ovkhost::WampField::Integer:
            text += ",48";
            break;
        case ovkhost::WampField::Uri:
            text += ",\"demo/simple\"";
            break;
        case ovkhost::WampField::Dict:
            text += ",{}";
            break;
        case ovkhost::WampField::List:
            text += ",[\"x\"]";
            break;
        }
    }
    return text + "]";
}

struct Model; // the harness's view, which the sinks check against

class Sink : public ovkhost::WampSessionSink {
public:
    Sink(Model &model, std::optional<std::string> sessionOrigin,
         ovkhost::WampSerialization sessionSerialization)
        : m_model(model), origin(std::move(sessionOrigin)), serialization(sessionSerialization) {}
    bool Send(std::string message) override;
    void Close(ovkhost::WampCloseCode) override {
        Check(!gone, "Close after the transport had gone");
        Check(!closed, "Close twice");
        closed = true;
        finalSent = false;
    }

    Model &m_model;
    std::optional<std::string> origin;
    ovkhost::WampSerialization serialization;
    bool refusing = false; // a reader too slow: the queue takes nothing more
    bool closed = false;
    bool gone = false;      // the transport told the router it has gone
    bool finalSent = false; // ABORT or GOODBYE sent: Close must follow at once
    bool welcomed = false;
    bool shutdownSent = false;
    std::set<std::uint64_t> subscriptions;                // as the SUBSCRIBED and UNSUBSCRIBED said
    std::map<std::uint64_t, std::uint64_t> unsubscribing; // request id -> subscription id
    std::map<std::uint64_t, int> callsSent;               // request id -> CALLs with it
    std::map<std::uint64_t, int> answers;                 // request id -> RESULTs and ERRORs
    std::set<std::uint64_t> mustAnswer;                   // template calls sent while joined
};

struct Model {
    bool eventOriginSet = false;
    std::optional<std::string> eventOrigin;
    int holds = 0;
};

bool Sink::Send(std::string message) {
    Check(!gone, "a message after the transport had gone: " + message);
    Check(!closed, "a message after Close: " + message);
    Check(!finalSent, "a message after ABORT or GOODBYE without Close: " + message);
    Check(!shutdownSent, "a message after the host's GOODBYE: " + message);
    Json::Value m = CheckedMessage(message, "a session", ovkhost::WampSender::Router);
    if (serialization == ovkhost::WampSerialization::Msgpack) {
        std::optional<std::string> frame = ovkhost::FrameFor(serialization, message);
        Check(frame.has_value(), "no MessagePack form for " + message);
        // Read back, it is the same message (a string that begins with NUL is binary then,
        // and a client may not send it back as a string).
        std::string why;
        std::optional<std::string> back = ovkhost::WampMsgpackToJson(*frame, why);
        Check(back ? ParseJson(*back) == m : why.find("begins with NUL") != std::string::npos,
              "the MessagePack form of " + message + " reads back as " + back.value_or(why));
    }
    if (refusing)
        return false;
    int type = m[0].asInt();
    switch (type) {
    case 2:
        Check(!welcomed, "WELCOME twice");
        welcomed = true;
        break;
    case 3:
        finalSent = true;
        break;
    case 6:
        if (m[2].asString() == "wamp.close.system_shutdown")
            shutdownSent = true;
        else
            finalSent = true;
        break;
    case 33:
        subscriptions.insert(m[2].asUInt64());
        break;
    case 35: {
        auto it = unsubscribing.find(m[1].asUInt64());
        Check(it != unsubscribing.end(), "UNSUBSCRIBED for no UNSUBSCRIBE: " + message);
        Check(subscriptions.erase(it->second) == 1, "UNSUBSCRIBED of no subscription");
        break;
    }
    case 36:
        Check(subscriptions.count(m[1].asUInt64()) == 1,
              "EVENT under a subscription the session does not hold: " + message);
        Check(m_model.eventOriginSet && m_model.holds == 0 && m_model.eventOrigin == origin,
              "EVENT to a session of another origin, or while held: " + message);
        break;
    case 8:
    case 50: {
        if (type == 8 && m[1].asInt() != 48)
            break;
        std::uint64_t id = m[type == 8 ? 2 : 1].asUInt64();
        int answered = ++answers[id];
        Check(answered <= callsSent[id], "a call answered more often than sent: " + message);
        break;
    }
    default:
        break;
    }
    return true;
}

// The plug-in: answers subscriptions from inside the call, "demo/simple" too, keeps every
// other call for the input to answer.
class Plugin : public ovkhost::WampPluginPort {
public:
    void Open(std::uint64_t c) noexcept override { connection = c; }
    void Close(std::uint64_t) noexcept override { closed = true; }
    void Deliver(std::uint64_t c, const std::string &message) noexcept override {
        Check(c == connection && connection != 0, "a message on another connection");
        Json::Value m = CheckedMessage(message, "the plug-in", ovkhost::WampSender::Client);
        std::string id = std::to_string(m[1].asUInt64());
        switch (m[0].asInt()) {
        case 32:
            Check(!subscribed, "SUBSCRIBE to a subscribed plug-in");
            subscribed = true;
            if (answerSubscriptions)
                router->FromPlugin(c, "[33," + id + ",7814135367]");
            break;
        case 34:
            Check(subscribed, "UNSUBSCRIBE to a plug-in not subscribed");
            subscribed = false;
            if (answerSubscriptions)
                router->FromPlugin(c, "[35," + id + "]");
            break;
        case 48:
            Check(m.size() >= 5 && m[4].isArray() && !m[4].empty(),
                  "a CALL without its first argument: " + message);
            if (m[3].asString() == "demo/simple")
                router->FromPlugin(c, "[ 50, " + id + ", { } , [ \"Hey THere\" ] ] ");
            else
                held.push_back(m[1].asUInt64());
            break;
        default:
            Fail("the plug-in was sent " + message);
        }
    }

    WampRouter *router = nullptr;
    std::uint64_t connection = 0;
    bool closed = false;
    bool subscribed = false;
    bool answerSubscriptions = true;
    std::vector<std::uint64_t> held;
    std::vector<std::uint64_t> answered;
};

class Input {
public:
    Input(const std::uint8_t *data, std::size_t size) : m_data(data), m_size(size) {}
    bool Done() const { return m_at >= m_size; }
    std::uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::string Bytes(std::size_t n) {
        n = std::min(n, m_size - std::min(m_at, m_size));
        std::string out(reinterpret_cast<const char *>(m_data + m_at), n);
        m_at += n;
        return out;
    }

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

struct Slot {
    std::shared_ptr<Sink> sink;
    WampRouter::SessionKey key = 0;
    std::uint64_t nextId = 1;
};

class Harness {
public:
    Harness() : m_router(m_plugin, Limits()) {
        m_plugin.router = &m_router;
        m_router.Start();
    }

    static ovkhost::WampRouterLimits Limits() {
        ovkhost::WampRouterLimits limits;
        limits.sessions = 4;
        limits.subscriptions = 3;
        limits.pendingCalls = 3;
        limits.callTimeout = 1000ms;
        return limits;
    }

    void Run(Input &in) {
        while (!in.Done()) {
            Step(in);
            Invariants();
        }
        Finish();
    }

private:
    Slot &SlotOf(std::uint8_t b) { return m_slots[b % kSlots]; }

    // Sends text from slot's session, counting the CALLs and UNSUBSCRIBEs in it. A
    // MessagePack session sends its MessagePack form, or the bytes as they are when text is
    // not JSON: those are then the MessagePack input fuzzed.
    void Send(Slot &slot, const std::string &text, bool mustAnswer) {
        const ovkhost::WampSerialization serialization = slot.sink->serialization;
        std::string frame = text;
        std::string json = text; // what the router reads
        if (serialization == ovkhost::WampSerialization::Msgpack) {
            frame = ovkhost::WampJsonToMsgpack(text).value_or(text);
            std::string why;
            json = ovkhost::WampMsgpackToJson(frame, why).value_or("");
        }
        bool joined = m_router.StateOf(slot.key) == WampRouter::SessionState::Established;
        if (auto m = ParseJson(json);
            m && m->isArray() && m->size() > 1 && (*m)[0].isIntegral() && IsId((*m)[1])) {
            std::uint64_t id = (*m)[1].asUInt64();
            if ((*m)[0].asInt() == 48) {
                ++slot.sink->callsSent[id];
                if (mustAnswer && joined)
                    slot.sink->mustAnswer.insert(id);
            }
            if ((*m)[0].asInt() == 34 && m->size() > 2 && IsId((*m)[2]))
                slot.sink->unsubscribing[id] = (*m)[2].asUInt64();
        }
        ovkhost::ReceiveFrame(m_router, slot.key, serialization,
                              serialization == ovkhost::WampSerialization::Json, frame, m_now);
    }

    std::string Template(Slot &slot, Input &in) {
        std::string id = std::to_string(slot.nextId++);
        std::uint8_t b = in.Byte();
        switch (in.Byte() % 14) {
        case 0:
            return "[1,\"realm1\",{}]";
        case 1:
            return "[32," + id + ",{},\"topic." + std::to_string(b % 5) + "\"]";
        case 2: {
            // One of the session's own subscriptions, or an id it does not hold.
            std::uint64_t sub = b;
            if (!slot.sink->subscriptions.empty() && b % 2 == 0) {
                auto it = slot.sink->subscriptions.begin();
                std::advance(it, (b / 2) % slot.sink->subscriptions.size());
                sub = *it;
            }
            return "[34," + id + "," + std::to_string(sub ? sub : 1) + "]";
        }
        case 3: {
            static const char *tails[] = {"",     ",[]",           ",[\"x\"]",
                                          ",[1]", ",[],{\"a\":1}", ",[\"x\"],{}"};
            const char *procedure = b % 2 ? "demo/simple" : "hold";
            return "[48," + id + ",{},\"" + procedure + "\"" + tails[(b / 2) % 6] + "]";
        }
        case 4:
            return "[16," + id + ",{\"acknowledge\":" + (b % 2 ? "true" : "false") + "},\"t\"]";
        case 5:
            return "[6,{},\"wamp.close.close_realm\"]";
        case 6:
            return "[3,{},\"wamp.close.goodbye_and_out\"]";
        case 7:
            return "[64," + id + ",{},\"p\"]";
        case 8:
            return "[70," + id + ",{}]";
        case 9:
            return "[8,68," + id + ",{},\"e\"]";
        case 10: {
            static const char *ids[] = {
                "0",     "-1",  "9007199254740992",    "9007199254740993", "1.5",
                "\"1\"", "1e3", "18446744073709551616"};
            return std::string("[48,") + ids[b % 8] + ",{},\"demo/simple\"]";
        }
        case 11:
            return "[49," + id + ",{}]";
        case 12:
            // Any type code with an id, or a message of any type in its shape or nearly.
            if (b < 128)
                return "[" + std::to_string(b) + "," + id + "]";
            return Shaped(ovkhost::kWampMessages[b % ovkhost::kWampMessages.size()], id, in.Byte());
        default:
            return "[1,\"realm1\"]";
        }
    }

    void Step(Input &in) {
        std::uint8_t op = in.Byte();
        std::uint8_t b = in.Byte();
        Slot &slot = SlotOf(b);
        switch (op % 14) {
        case 0: { // a WebSocket upgrades, replacing whatever the slot held
            if (slot.sink && !slot.sink->gone) {
                slot.sink->gone = true;
                m_router.Closed(slot.key);
            }
            std::optional<std::string> origin;
            if (b / kSlots % 3)
                origin = kOrigins[b / kSlots % 3 - 1];
            const auto serialization = b / kSlots / 3 % 2 ? ovkhost::WampSerialization::Msgpack
                                                          : ovkhost::WampSerialization::Json;
            slot.sink = std::make_shared<Sink>(m_model, origin, serialization);
            slot.key = m_router.Open(slot.sink, origin, "fuzz");
            slot.nextId = 1;
            break;
        }
        case 1: // raw text, or with no length a frame of the session's other kind
            if (slot.sink && !slot.sink->gone) {
                if (std::uint8_t n = in.Byte())
                    Send(slot, in.Bytes(n), false);
                else
                    ovkhost::ReceiveFrame(m_router, slot.key, slot.sink->serialization,
                                          slot.sink->serialization ==
                                              ovkhost::WampSerialization::Msgpack,
                                          "[]", m_now);
            }
            break;
        case 2:
        case 3:
        case 4: // a well-formed message (or one of the classic faults)
            if (slot.sink && !slot.sink->gone)
                Send(slot, Template(slot, in), true);
            break;
        case 5: // the transport goes
            if (slot.sink && !slot.sink->gone) {
                slot.sink->gone = true;
                m_router.Closed(slot.key);
            }
            break;
        case 6:
            if (slot.sink && !slot.sink->gone)
                m_router.HelloTimedOut(slot.key);
            break;
        case 7:
            if (slot.sink && !slot.sink->gone) {
                if (b & 0x80)
                    m_router.ShutdownWaitOver(slot.key);
                else
                    m_router.Shutdown(slot.key);
            }
            break;
        case 8:
        case 9: // the plug-in answers a call it kept
            Answer(in, b);
            break;
        case 10:
            Event(in, b);
            break;
        case 11: // time passes
            m_now += std::chrono::milliseconds(10 * b);
            m_router.ExpireCalls(m_now);
            break;
        case 12:
            Origin(b);
            break;
        default:
            if (slot.sink)
                slot.sink->refusing = true;
            if (b & 1)
                m_plugin.answerSubscriptions = !m_plugin.answerSubscriptions;
            break;
        }
    }

    void Answer(Input &in, std::uint8_t b) {
        std::uint8_t how = in.Byte();
        std::uint64_t id = 0;
        if (!m_plugin.held.empty() && how % 8 != 7) {
            std::size_t k = b % m_plugin.held.size();
            id = m_plugin.held[k];
            m_plugin.held.erase(m_plugin.held.begin() + static_cast<std::ptrdiff_t>(k));
            m_plugin.answered.push_back(id);
        } else if (!m_plugin.answered.empty()) {
            id = m_plugin.answered[b % m_plugin.answered.size()]; // answered twice
        } else {
            id = b;
        }
        std::string s = std::to_string(id);
        std::string text;
        switch (how % 8) {
        case 0:
            text = "[50," + s + ",{},[\"r\"]]";
            break;
        case 1:
            text = "[8,48," + s + ",{},\"e\",[\"x\"],{\"k\":1}]";
            break;
        case 2:
            text = "[50," + s + ",{},[\"r\"],{\"k\":[1,2]}]";
            break;
        case 3:
            text = "[50," + s + "]"; // unreadable: left to the timeout
            break;
        case 4:
            text = "[8,32," + s + ",{},\"e\"]";
            break;
        case 5:
            text = in.Bytes(in.Byte());
            break;
        case 6:
            text = "[8,48," + s + ",{},5]";
            break;
        default:
            text = "[50," + s + ",{},[]]";
            break;
        }
        m_router.FromPlugin(m_plugin.connection, text);
    }

    void Event(Input &in, std::uint8_t b) {
        std::string text;
        switch (b % 6) {
        case 0:
            text = "[36,7814135367,1,{},[\"nfcevent:1\",\"QUJD\"]]";
            break;
        case 1:
            text = "[36,7814135367,1,{},[\"nfcevent:2\",\"\"],{\"k\":\"v\"}]";
            break;
        case 2:
            text = "[36,7814135367,1,{}]";
            break;
        case 3:
            text = "[36,1,1,{},{}]";
            break;
        case 4:
            Check(!m_router.FromPlugin(m_plugin.connection + 1,
                                       "[36,7814135367,1,{},[\"nfcevent:1\",\"\"]]"),
                  "a message of another connection was taken");
            return;
        default:
            text = in.Bytes(in.Byte());
            break;
        }
        m_router.FromPlugin(m_plugin.connection, text);
    }

    void Origin(std::uint8_t b) {
        switch (b % 6) {
        case 0:
            m_router.SetEventOrigin(std::nullopt);
            m_model.eventOriginSet = true;
            m_model.eventOrigin.reset();
            break;
        case 1:
        case 2:
            m_router.SetEventOrigin(std::string(kOrigins[b % 6 - 1]));
            m_model.eventOriginSet = true;
            m_model.eventOrigin = kOrigins[b % 6 - 1];
            break;
        case 3:
            m_router.ClearEventOrigin();
            m_model.eventOriginSet = false;
            m_model.eventOrigin.reset();
            break;
        case 4:
            m_router.HoldEvents();
            ++m_model.holds;
            break;
        default:
            if (m_model.holds > 0) {
                m_router.ReleaseEvents();
                --m_model.holds;
            }
            break;
        }
    }

    void Invariants() {
        Check(m_plugin.subscribed == m_router.AnySubscription(),
              "the plug-in's subscription is not the router's");
        Check(m_router.SessionCount() <= Limits().sessions, "more sessions than the limit");
        for (const Slot &slot : m_slots) {
            if (!slot.sink)
                continue;
            Check(!slot.sink->finalSent, "ABORT or GOODBYE without Close");
            bool known = m_router.StateOf(slot.key).has_value();
            Check(!known || !slot.sink->closed, "a closed session still in the router");
            Check(!known || !slot.sink->gone, "a gone session still in the router");
        }
    }

    void Finish() {
        // Every call still waiting is answered by its time.
        m_now += 2 * Limits().callTimeout;
        m_router.ExpireCalls(m_now);
        Check(m_router.PendingCallCount() == 0, "calls left waiting past their time");
        for (const Slot &slot : m_slots) {
            if (!slot.sink || m_router.StateOf(slot.key) != WampRouter::SessionState::Established ||
                slot.sink->refusing)
                continue;
            for (std::uint64_t id : slot.sink->mustAnswer)
                Check(slot.sink->answers[id] == slot.sink->callsSent[id],
                      "call " + std::to_string(id) + " answered " +
                          std::to_string(slot.sink->answers[id]) + " times for " +
                          std::to_string(slot.sink->callsSent[id]) + " CALLs");
        }
        m_router.Finish();
        Check(m_plugin.closed, "the plug-in's connection was not finalised");
        Check(!m_plugin.subscribed, "the plug-in still subscribed at the end");
        Invariants();
    }

    Model m_model;
    Plugin m_plugin;
    WampRouter m_router;
    std::array<Slot, kSlots> m_slots;
    WampRouter::Clock::time_point m_now = WampRouter::Clock::time_point() + 1h;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Input in(data, size);
    Harness harness;
    harness.Run(in);
    return 0;
}
