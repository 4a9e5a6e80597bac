// The simulated engine on its own: scripting, recording, defaults, events and the
// symbol sets of its variants. Its deeper use comes through the plug-in's tests.
#include "library.h"
#include "sim_control.h"
#include "stderr_capture.h"

#include "tpx_api.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ovk::test {
namespace {

// The variant is a directory under OVK_ENGINES_DIR and the file is a library inside it, so
// EnginePath("full") gives OVK_ENGINES_DIR/full/tpx64.dll. The second argument matters only for a
// variant that carries its engine under another name.
std::string EnginePath(const std::string &variant, const std::string &file = "tpx64.dll") {
    return std::string(OVK_ENGINES_DIR) + "/" + variant + "/" + file;
}

bool Exists(const std::string &path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Text that does not parse marks the test as failed but does not stop it: the caller goes on with
// whatever value the reader left behind.
Json::Value ParseJson(const std::string &text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        ADD_FAILURE() << "bad JSON in test: " << text << ": " << errors;
    return value;
}

// Every member of expected must be in record with the same value.
void ExpectMembers(const Json::Value &record, const std::string &expected) {
    // The comparison goes one way only. Members that the record has beyond the expected ones pass
    // unnoticed, so a test that needs a member to be absent has to ask isMember itself.
    Json::Value want = ParseJson(expected);
    for (const std::string &key : want.getMemberNames()) {
        // Reading a missing member of a const Json::Value yields null, which would equal an
        // expected null such as "app":null. Asking for presence first keeps "recorded as null"
        // apart from "not recorded".
        EXPECT_TRUE(record.isMember(key)) << "no \"" << key << "\" in " << record.toStyledString();
        EXPECT_EQ(record[key], want[key])
            << "member \"" << key << "\" of " << record.toStyledString();
    }
}

// Buffers are filled with this before a call so that a stray write shows. It only works while no
// scripted output contains the same byte; the outputs here use 0a to 0d, ASCII digits and aa, bb,
// cc.
constexpr uint8_t kCanary = 0xEE;

// The tests of a suite share one loaded engine, and each starts and ends with a reset so that
// scripts, sessions and records do not leak from one to the next.
class SimTest : public ::testing::Test {
protected:
    // GoogleTest runs this once per suite, and SimEventTest inherits it as a suite of its own. The
    // pointer is therefore set, deleted and set again within one run, with a new SimControl each
    // time.
    static void SetUpTestSuite() { sim_ = new SimControl(EnginePath("full")); }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    void SetUp() override { sim().reset(); }
    // SimEventTest depends on this second reset: it joins the event threads still running before
    // the log they write to is taken away.
    void TearDown() override { sim().reset(); }

    static SimControl &sim() { return *sim_; }

    // Throwing on a missing symbol lets tests call the result directly. GoogleTest reports the
    // exception as a failure of that test, where a call through a null pointer would end the whole
    // program.
    template <typename Fn> static Fn Entry(const char *name) {
        Fn fn = sim().entry<Fn>(name);
        if (fn == nullptr)
            throw std::runtime_error(std::string("full engine lacks ") + name);
        return fn;
    }

    // The result is a null value when nothing was recorded, and ExpectMembers then fails on its
    // presence check. The newest record is the last one, so ask before making another engine call.
    Json::Value LastCall() const {
        Json::Value calls = sim().calls();
        return calls.empty() ? Json::Value() : calls[calls.size() - 1];
    }

private:
    static SimControl *sim_;
};

SimControl *SimTest::sim_ = nullptr;

// One scripted TPX_ReceiveData call: capacity is the value of io going in, while rc and io are
// what must come back.
struct BufferCase {
    const char *name;
    const char *script;
    uint16_t capacity;
    int32_t rc;
    uint16_t io;
    std::size_t written; // bytes of "out" expected in the buffer; the rest stays untouched
};

// The return code decides what the length means. With four bytes scripted and room for two, rc 0
// reports the two bytes delivered, but rc 11 reports the four needed; both still write the two
// that fit. An explicit len of 300 replaces the reported length and has no effect on the bytes
// written.
TEST_F(SimTest, ScriptedOutputIsCutAtTheCapacityAndLengthFollowsTheRules) {
    const BufferCase cases[] = {
        {"fits", R"({"out":"0a0b0c0d"})", 8, 0, 4, 4},
        {"cut to capacity", R"({"out":"0a0b0c0d"})", 2, 0, 2, 2},
        {"too small reports the whole need", R"({"rc":11,"out":"0a0b0c0d"})", 2, 11, 4, 2},
        {"no room at all", R"({"rc":11,"out":"0a0b0c0d"})", 0, 11, 4, 0},
        {"explicit len wins", R"({"rc":11,"out":"0a0b0c0d","len":300})", 8, 11, 300, 4},
        {"failure without output", R"({"rc":5})", 8, 5, 0, 0},
    };
    auto receive = Entry<TPX_ReceiveData_t>("TPX_ReceiveData");
    const std::vector<uint8_t> out = {0x0a, 0x0b, 0x0c, 0x0d};
    for (const BufferCase &c : cases) {
        SCOPED_TRACE(c.name);
        sim().script("TPX_ReceiveData", c.script);
        // The buffer is larger than the largest capacity in the table, 8, so a write past the
        // capacity lands on canary bytes and is caught by the loop below instead of damaging other
        // memory.
        std::vector<uint8_t> buf(32, kCanary);
        uint16_t io = c.capacity;
        EXPECT_EQ(receive("app", 1, 2, &io, buf.data()), c.rc);
        EXPECT_EQ(io, c.io);
        for (std::size_t i = 0; i < buf.size(); ++i)
            EXPECT_EQ(buf[i], i < c.written ? out[i] : kCanary) << "byte " << i;
        // The record holds the length as the caller passed it, not the one written back: in the
        // "cut to capacity" case it shows 2, and in the "explicit len" case 8 rather than 300.
        EXPECT_EQ(LastCall()["io"].asUInt(), c.capacity);
    }

    // A NULL buffer is never written through, whatever the capacity says.
    sim().script("TPX_ReceiveData", R"({"out":"0a0b"})");
    uint16_t io = 8;
    EXPECT_EQ(receive("app", 1, 2, &io, nullptr), 0);
    // Nothing could be copied, so a successful call reports 0 bytes although the script had two
    // and the capacity was 8.
    EXPECT_EQ(io, 0);
    ExpectMembers(LastCall(), R"({"buf_null":true,"io":8})");
}

// Calls of the two generations are told apart by their first argument: TPX_ calls are recorded
// with "app", TPX3_ calls with "inst", and neither record carries the other member.
TEST_F(SimTest, RecordsTheArgumentsOfEveryShapeOfCall) {
    const uint8_t data[] = {0x01, 0x02, 0xab};
    uint8_t buf[16];
    Entry<TPX_SendData_t>("TPX_SendData")("app1", 5, 521, 3, data);
    ExpectMembers(LastCall(), R"({"fn":"TPX_SendData","app":"app1","sess":5,"type":521,"len":3,
                                  "data":"0102ab","data_null":false,"rc":0})");
    EXPECT_FALSE(LastCall().isMember("inst"));

    // The length says 2 but the pointer is null. The record keeps both facts, with empty data,
    // which also shows that the engine does not read through the pointer.
    Entry<TPX3_SendData_t>("TPX3_SendData")(7, 0, 1, 2, nullptr);
    ExpectMembers(LastCall(), R"({"fn":"TPX3_SendData","inst":7,"len":2,"data":"",
                                  "data_null":true})");
    EXPECT_FALSE(LastCall().isMember("app"));

    uint16_t io = 12;
    Entry<TPX_EndProvisioning_t>("TPX_EndProvisioning")(nullptr, 9, &io, buf);
    ExpectMembers(LastCall(), R"({"app":null,"sess":9,"io":12,"io_null":false,"buf_null":false})");

    // With no length pointer there is no capacity to record, so "io" is null, not 0; a 0 would
    // look like a caller that offered no room.
    Entry<TPX3_ReceiveData_t>("TPX3_ReceiveData")(3, 4, 5, nullptr, buf);
    ExpectMembers(LastCall(), R"({"inst":3,"io":null,"io_null":true})");

    io = 4;
    Entry<TPX_SendAndReceiveData_t>("TPX_SendAndReceiveData")("nfc", 0, 520, 1, data, &io, buf);
    ExpectMembers(LastCall(), R"({"type":520,"len":1,"data":"01","io":4})");

    // 70000 does not fit in 16 bits, where it would be cut to 4464. Finding it whole in the record
    // proves that this entry point's length is handled as 32 bits throughout.
    uint32_t wide = 70000;
    Entry<TPX_GetCapabilities_t>("TPX_GetCapabilities")("caps", 3, &wide, nullptr);
    ExpectMembers(LastCall(), R"({"fn":"TPX_GetCapabilities","type":3,"io":70000,
                                  "buf_null":true})");

    uint32_t inst = 0;
    Entry<TPX3_StartInstance_t>("TPX3_StartInstance")("inst", 0, 0, &inst);
    ExpectMembers(LastCall(), R"({"app":"inst","a":0,"b":0,"inst_null":false})");

    // Seven calls were made above, so this fails if a call was recorded twice or not at all. The
    // filter by name must then pick out one of them and leave TPX3_SendData alone.
    EXPECT_EQ(sim().calls().size(), 7u);
    EXPECT_EQ(sim().callsTo("TPX_SendData").size(), 1u);
}

// A null path is accepted with 0, while a path without a package gives 8; the call is recorded in
// both cases. The engine receives UTF-16 and must record UTF-8.
TEST_F(SimTest, InstallRecordsThePackagePathAsUtf8) {
    struct PathCase {
        const char16_t *path;
        const char *expected; // JSON of "path"
    };
    // The second path covers the longer encodings: U+00E9 takes two bytes, U+4E2D three, and
    // U+1F600, a surrogate pair in UTF-16, becomes one sequence of four. A lone surrogate has no
    // UTF-8 form and is recorded as U+FFFD, the bytes ef bf bd.
    const PathCase cases[] = {
        {u"/opt/engine/otpcore.zorp", R"("/opt/engine/otpcore.zorp")"},
        {u"/d/\u00e9\u4e2d/\U0001F600.zorp", "\"/d/\xc3\xa9\xe4\xb8\xad/\xf0\x9f\x98\x80.zorp\""},
        {u"\xD800x", "\"\xef\xbf\xbdx\""}, // unpaired surrogate
        {nullptr, "null"},
    };
    const char *entries[] = {"TPX_Install", "TPX_InstallOTPS"};
    for (const char *name : entries) {
        // Both names are called through the same function type, so the two entry points must keep
        // the same signature.
        auto install = Entry<TPX_Install_t>(name);
        for (const PathCase &c : cases) {
            SCOPED_TRACE(std::string(name) + " " + c.expected);
            // No package lies at these paths: the engine refuses them (8) but the
            // record still shows the path it was given.
            EXPECT_EQ(install("otpcore", c.path), c.path == nullptr ? 0 : 8);
            Json::Value call = LastCall();
            EXPECT_EQ(call["fn"].asString(), name);
            EXPECT_EQ(call["path"], ParseJson(c.expected));
            EXPECT_EQ(call["path_null"].asBool(), c.path == nullptr);
        }
    }
}

// This call has two outputs, each with its own in-and-out length: "out" fills the one-time
// password and "out2" the renewed token.
TEST_F(SimTest, GetOtpRecordsItsInputsAndScriptsBothOutputs) {
    auto getOtp = Entry<TPX_GetOTP_t>("TPX_GetOTP");
    // The hex digits 31 to 36 are the ASCII characters "123456".
    sim().script("TPX_GetOTP", R"({"out":"313233343536","out2":"aabbcc"})");
    const uint8_t token[] = {0xde, 0xad};
    const uint8_t vendor[] = {0x76};
    // Each output buffer is larger than the capacity announced for it. The OTP fits its 6 bytes
    // exactly and leaves otp[6] alone; the 3-byte token is cut to the announced 2, so renewed[1]
    // is 0xbb and renewed[2] is still the canary.
    uint8_t otp[7];
    std::memset(otp, kCanary, sizeof otp);
    uint8_t renewed[4];
    std::memset(renewed, kCanary, sizeof renewed);
    uint16_t otpLen = 6;
    uint16_t renewedLen = 2;
    EXPECT_EQ(getOtp("otp", 42, 2, token, 1, vendor, &otpLen, otp, &renewedLen, renewed), 0);
    EXPECT_EQ(otpLen, 6);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(otp), 6), "123456");
    EXPECT_EQ(otp[6], kCanary);
    EXPECT_EQ(renewedLen, 2);
    EXPECT_EQ(renewed[1], 0xbb);
    EXPECT_EQ(renewed[2], kCanary);
    ExpectMembers(LastCall(), R"({"fn":"TPX_GetOTP","app":"otp","sess":42,"token":"dead",
        "token_len":2,"vendor":"76","vendor_len":1,"otp_cap":6,"token_cap":2,
        "otp_null":false,"new_token_null":false})");

    // The first request of a caller that does not know the sizes yet: no room and null buffers.
    // Both needs must come back from the one call, 6 and 3, so that a single retry is enough.
    sim().script("TPX_GetOTP", R"({"rc":11,"out":"313233343536","out2":"aabbcc"})");
    otpLen = 0;
    renewedLen = 0;
    EXPECT_EQ(getOtp("otp", 42, 0, nullptr, 0, nullptr, &otpLen, nullptr, &renewedLen, nullptr),
              11);
    EXPECT_EQ(otpLen, 6);
    EXPECT_EQ(renewedLen, 3);
    ExpectMembers(LastCall(), R"({"token":"","token_null":true,"vendor_len":0,"otp_cap":0,
        "otp_null":true,"token_cap":0,"new_token_null":true})");
}

TEST_F(SimTest, ScriptedScalarOutputsAndResults) {
    auto start = Entry<TPX_StartProvisioning_t>("TPX_StartProvisioning");
    // The marker has its top bit set, so it can never be mistaken for a session handle, which
    // stays below 0x80000000.
    uint32_t sess = 0xdeadbeef;
    sim().script("TPX_StartProvisioning", R"({"sess":77})");
    EXPECT_EQ(start("app", &sess), 0);
    EXPECT_EQ(sess, 77u);
    sim().script("TPX_StartProvisioning", R"({"rc":3})");
    sess = 0xdeadbeef;
    EXPECT_EQ(start("app", &sess), 3);
    EXPECT_EQ(sess, 0xdeadbeefu) << "a failing script leaves the output alone";
    sim().script("TPX_StartProvisioning", R"({"rc":0})");
    sess = 0;
    EXPECT_EQ(start("app", &sess), 0);
    EXPECT_NE(sess, 0u) << "a succeeding script without sess gives a fresh one";
    EXPECT_NE(sess, 0xdeadbeefu) << "a succeeding script without sess gives a fresh one";

    auto version = Entry<TPX_GetVersion_t>("TPX_GetVersion");
    uint32_t v = 0;
    // JSON has no hexadecimal numbers: 773 is 0x0305.
    sim().script("TPX_GetVersion", R"({"version":773})");
    EXPECT_EQ(version(&v), 0);
    EXPECT_EQ(v, 0x0305u);

    // Both the signed and the unsigned spelling of a 32-bit result.
    auto init = Entry<TPX_Init_t>("TPX_Init");
    // 4294967295 is 2^32 - 1, the same 32 bits as -1 in the signed result.
    sim().script("TPX_Init", R"({"rc":4294967295})");
    EXPECT_EQ(init(), -1);
    sim().script("TPX_Init", R"({"rc":-2})");
    EXPECT_EQ(init(), -2);
}

// Scripts are checked when they are set, so a mistake in a test surfaces at once and not as an odd
// answer later. The numeric cases sit just past the limits: 4294967296 is one more than 32 bits
// hold, and 65536 one more than a 16-bit length. An unknown member such as "lenn" is refused too,
// which catches misspellings.
TEST_F(SimTest, RefusesMalformedScripts) {
    struct Refused {
        const char *entry;
        const char *script;
    };
    const Refused cases[] = {
        {"TPX_NoSuchCall", "{}"},
        {"TPX_SendData", "[1]"},
        {"TPX_SendData", "{"},
        {"TPX_SendData", R"({"rc":"0"})"},
        {"TPX_SendData", R"({"rc":1.5})"},
        {"TPX_SendData", R"({"rc":4294967296})"},
        {"TPX_ReceiveData", R"({"out":"abc"})"},
        {"TPX_ReceiveData", R"({"out":"zz"})"},
        {"TPX_ReceiveData", R"({"lenn":1})"},
        {"TPX_ReceiveData", R"({"len":65536})"},
        {"TPX_ReceiveData", R"({"len":-1})"},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " " + c.script);
        EXPECT_THROW(sim().script(c.entry, std::string(c.script)), std::invalid_argument);
    }
    // The only 32-bit length takes what a 16-bit one cannot.
    EXPECT_NO_THROW(sim().script("TPX_GetCapabilities", std::string(R"({"len":65536})")));
    // A refused script leaves the call unscripted.
    uint16_t io = 64;
    uint8_t buf[64];
    EXPECT_EQ(Entry<TPX_ReceiveData_t>("TPX_ReceiveData")("a", 1, 1, &io, buf), 0);
    // 16 bytes is the default answer of this call. Any of the refused TPX_ReceiveData scripts
    // taking effect would have changed the length.
    EXPECT_EQ(io, 16);
}

// The steps build on one another: the session started first receives the seed, ending it yields
// the token, and that token is what the password requests use. The reset at the end must come
// last, since it drops the session and the version checked before it.
TEST_F(SimTest, DefaultsSucceedWithPlausibleOutputs) {
    uint32_t v = 0;
    auto version = Entry<TPX_GetVersion_t>("TPX_GetVersion");
    EXPECT_EQ(version(&v), 0);
    EXPECT_EQ(v, 0x0302u);
    sim().setVersion(0x0305);
    EXPECT_EQ(version(&v), 0);
    EXPECT_EQ(v, 0x0305u);

    // Session handles are fresh random numbers of 31 bits.
    uint32_t sess = 0;
    auto start = Entry<TPX_StartProvisioning_t>("TPX_StartProvisioning");
    auto start3 = Entry<TPX3_StartProvisioning_t>("TPX3_StartProvisioning");
    EXPECT_EQ(start("a", &sess), 0);
    // The next start writes into the same variable, and this handle is needed again for the secure
    // messages and for ending the session.
    const uint32_t first = sess;
    EXPECT_EQ(start3(100, &sess), 0);
    for (uint32_t handle : {first, sess}) {
        EXPECT_NE(handle, 0u);
        EXPECT_LT(handle, 0x80000000u);
    }
    EXPECT_NE(sess, first);
    uint32_t inst = 0;
    auto startInstance = Entry<TPX3_StartInstance_t>("TPX3_StartInstance");
    EXPECT_EQ(startInstance("a", 0, 0, &inst), 0);
    // Instances are numbered upwards from 100, unlike the random session handles, so the exact
    // values can be checked here and again after the reset.
    EXPECT_EQ(inst, 100u);
    EXPECT_EQ(startInstance("b", 0, 0, &inst), 0);
    EXPECT_EQ(inst, 101u);

    // The first session takes a seed through its secure messages before it can end.
    uint8_t hello[256];
    // The length goes in as room and comes back as the size of the message. The text is built from
    // that size, so no terminating zero is relied on.
    uint16_t io = sizeof hello;
    ASSERT_EQ(Entry<TPX_GetSVPMessage_t>("TPX_GetSVPMessage")("a", first, &io, hello), 0);
    Json::Value helloJson = ParseJson(std::string(reinterpret_cast<char *>(hello), io));
    // The seed message has to repeat the nonce from this session's hello, so it can only be put
    // together after the hello was read.
    const std::string seedMessage = R"({"svp":1,"type":"seed","nonce":")" +
                                    helloJson["nonce"].asString() +
                                    R"(","seed":"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"})";
    ASSERT_EQ(Entry<TPX_ProcessSVPMessage_t>("TPX_ProcessSVPMessage")(
                  "a", first, static_cast<uint16_t>(seedMessage.size()),
                  reinterpret_cast<const uint8_t *>(seedMessage.data())),
              0);

    // Too small: 11 and the need; large enough: the sealed token.
    auto end = Entry<TPX_EndProvisioning_t>("TPX_EndProvisioning");
    uint8_t token[64];
    io = 4;
    EXPECT_EQ(end("a", first, &io, token), 11);
    // Kept because io is used again. The sealed token has a fixed size for this seed, so the same
    // number is expected from the retry and from each renewed token below.
    const uint16_t tokenLength = io;
    EXPECT_GT(tokenLength, 20u);
    // The refused call replaced the capacity with the need, so the real room has to be set again
    // before the retry.
    io = sizeof token;
    EXPECT_EQ(end("a", first, &io, token), 0);
    EXPECT_EQ(io, tokenLength);

    // NFC initialisation: a 4-byte session id.
    const uint8_t init[] = {0x03, 0x00, 0x00, 0x27, 0x10};
    uint8_t id[4] = {};
    io = 4;
    EXPECT_EQ(
        Entry<TPX_SendAndReceiveData_t>("TPX_SendAndReceiveData")("nfc", 0, 520, 5, init, &io, id),
        0);
    EXPECT_EQ(io, 4);
    // The array started as zeros, so the 1 can only have been written by the engine.
    EXPECT_EQ(id[3], 1);

    // The token gives six digits and a renewed token, which needs room of its own.
    auto getOtp = Entry<TPX_GetOTP_t>("TPX_GetOTP");
    uint8_t otp[7];
    uint8_t renewed[64];
    // There is room for the six digits but none for the renewed token. One output being too small
    // is enough to refuse the whole call with 11.
    uint16_t otpLen = 6;
    uint16_t renewedLen = 0;
    EXPECT_EQ(getOtp("a", 1, tokenLength, token, 0, nullptr, &otpLen, otp, &renewedLen, nullptr),
              11);
    EXPECT_EQ(renewedLen, tokenLength);
    // Both lengths were overwritten by the refused call, so both are set again, not just the one
    // that was short.
    otpLen = 6;
    renewedLen = sizeof renewed;
    EXPECT_EQ(getOtp("a", 1, tokenLength, token, 0, nullptr, &otpLen, otp, &renewedLen, renewed),
              0);
    EXPECT_EQ(otpLen, 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(otp[i] >= '0' && otp[i] <= '9') << "character " << i;
    EXPECT_EQ(renewedLen, tokenLength);
    // Now only the digits lack room: renewedLen still holds the token's exact length from the call
    // before, which is enough. The need reported is the full 6.
    otpLen = 3;
    EXPECT_EQ(getOtp("a", 1, tokenLength, token, 0, nullptr, &otpLen, otp, &renewedLen, renewed),
              11);
    EXPECT_EQ(otpLen, 6);
    // A token the engine did not seal is refused.
    otpLen = 6;
    renewedLen = sizeof renewed;
    EXPECT_EQ(getOtp("a", 1, 0, nullptr, 0, nullptr, &otpLen, otp, &renewedLen, renewed), 6);

    // Reset forgets counters, sessions, version and records.
    sim().reset();
    // Checked before any other engine call, since the next one would add a record of its own.
    EXPECT_EQ(sim().calls().size(), 0u);
    EXPECT_EQ(startInstance("a", 0, 0, &inst), 0);
    EXPECT_EQ(inst, 100u);
    io = sizeof hello;
    // The handle was valid before the reset; 3 is the answer for a session the engine does not
    // know.
    EXPECT_EQ(Entry<TPX_GetSVPMessage_t>("TPX_GetSVPMessage")("a", first, &io, hello), 3);
    EXPECT_EQ(version(&v), 0);
    EXPECT_EQ(v, 0x0302u);
}

// Two runs, because they prove different things. The long one makes 1600 starts and checks only
// that none is lost, as sessions may be dropped on the way and their handles reused. The short one
// stays within the number that can be open together, so there every handle must differ.
TEST_F(SimTest, ConcurrentCallsAreAllRecordedWithDistinctSessions) {
    constexpr int kThreads = 8;
    auto start = Entry<TPX_StartProvisioning_t>("TPX_StartProvisioning");
    // The handles of every thread's starts, callsEach each.
    auto startAtOnce = [&](int callsEach) {
        // Each thread appends to its own inner vector, and the outer one has its full size before
        // the threads start, so no lock is needed. Growing the outer vector while they run would
        // break this.
        std::vector<std::vector<uint32_t>> seen(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < callsEach; ++i) {
                    uint32_t sess = 0;
                    EXPECT_EQ(start("app", &sess), 0);
                    seen[t].push_back(sess);
                }
            });
        for (auto &th : threads)
            th.join();
        // A multiset keeps equal handles, so its size is the number of calls made. The later check
        // copies it into a set, where a repeated handle would make the count fall short of 64.
        std::multiset<uint32_t> all;
        for (const auto &s : seen)
            all.insert(s.begin(), s.end());
        return all;
    };
    // Every call is recorded.
    std::multiset<uint32_t> all = startAtOnce(200);
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * 200));
    EXPECT_EQ(sim().calls().size(), static_cast<Json::ArrayIndex>(kThreads * 200));
    EXPECT_EQ(all.count(0), 0u);
    EXPECT_LT(*all.rbegin(), 0x80000000u);
    // Sessions open at once never share a handle (a handle of a dropped session may
    // come again, as it may from a real engine).
    sim().reset();
    constexpr int kOpenEach = 8; // kThreads * kOpenEach sessions: as many as stay open
    all = startAtOnce(kOpenEach);
    EXPECT_EQ(std::set<uint32_t>(all.begin(), all.end()).size(),
              static_cast<std::size_t>(kThreads * kOpenEach));
}

// What the event callback saw, filled on the engine's thread.
struct EventLog {
    // Guards events, which the callback appends to on an engine thread.
    std::mutex mutex;
    std::condition_variable changed;
    struct Event {
        std::string app;
        // Kept apart from bytes, which is empty both for a null pointer and for an empty block.
        bool dataNull;
        std::vector<uint8_t> bytes;
        std::thread::id thread;
    };
    std::vector<Event> events;
    TPX_SendData_t callBack = nullptr; // called from inside the callback when set
};

// The callback type has no argument for a context, so the log is reached through this global. It
// has to be set for as long as an event may still arrive.
EventLog *g_events = nullptr;

// The call back into the engine is made before the log's mutex is taken, so the mutex is never
// held across engine code. For a null pointer the length is ignored and no bytes are read.
void RecordEvent(const char *app, uint32_t length, const uint8_t *data) {
    if (g_events->callBack != nullptr)
        g_events->callBack(app, 0, 1, 0, nullptr);
    std::lock_guard<std::mutex> lock(g_events->mutex);
    EventLog::Event e{app, data == nullptr, {}, std::this_thread::get_id()};
    if (data != nullptr)
        e.bytes.assign(data, data + length);
    g_events->events.push_back(std::move(e));
    g_events->changed.notify_all();
}

TEST_F(SimTest, CallRecordStaysBoundedInALongRun) {
    // A host serving load for hours must not grow with the engine's record of calls.
    auto start = Entry<TPX_StartProvisioning_t>("TPX_StartProvisioning");
    uint32_t sess = 0;
    // 45000 calls are more than twice the upper bound checked below, so the engine must have
    // discarded records along the way.
    for (int i = 0; i < 45000; ++i)
        start("app", &sess);
    // A call of another kind, so that the newest record can be told from the thousands before it.
    Entry<TPX_Init_t>("TPX_Init")();
    Json::Value calls = sim().calls();
    // A range and not an exact number: the test fixes how much may be kept and how much must be,
    // and leaves the engine free to choose when it trims.
    EXPECT_LE(calls.size(), 20000u);
    EXPECT_GE(calls.size(), 10000u);
    // The oldest calls went, the newest is kept last.
    EXPECT_EQ(calls[0]["fn"].asString(), "TPX_StartProvisioning");
    EXPECT_EQ(calls[calls.size() - 1]["fn"].asString(), "TPX_Init");
}

// The switch decides only whether calls are recorded, not how they are answered. The reset in the
// middle clears the record of the first call, so an empty list after the following init() shows
// that recording stayed off.
TEST_F(SimTest, RecordsOnlyWhileAskedAndResetKeepsTheSwitch) {
    auto record = sim().entry<void (*)(int)>("tpxsim_record_calls");
    ASSERT_NE(record, nullptr);
    auto init = Entry<TPX_Init_t>("TPX_Init");
    auto version = Entry<TPX_GetVersion_t>("TPX_GetVersion");
    init();
    record(0);
    // Not recorded, but still answered as ever.
    uint32_t v = 0;
    EXPECT_EQ(version(&v), 0);
    EXPECT_NE(v, 0u);
    sim().reset();
    init();
    EXPECT_EQ(sim().calls().size(), 0u);
    // This must be reached on every path, because the switch survives the reset in TearDown and
    // the engine is shared: left off, later tests would find no records. That is why the checks
    // since record(0) are EXPECT and not ASSERT.
    record(1);
    sim().reset();
    version(&v);
    Json::Value calls = sim().calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["fn"].asString(), "TPX_GetVersion");
}

class SimEventTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        g_events = &log;
        ASSERT_EQ(Entry<TPX_RegisterEventCb_t>("TPX_RegisterEventCb")("nfc", &RecordEvent), 0);
    }
    void TearDown() override {
        SimTest::TearDown(); // delivers outstanding events and joins the event thread
        g_events = nullptr;
    }
    EventLog log;
};

TEST_F(SimEventTest, EventArrivesOnAnEngineThreadWithTheBlock) {
    const std::vector<uint8_t> block = {0x00, 0x01, 0x00, 0x00, 0x01, 0x1a, 0x05};
    // The callback calls back into the engine: the engine must not hold its lock.
    log.callBack = Entry<TPX_SendData_t>("TPX_SendData");
    // The last argument asks to wait until the callback has returned, which is why the log can be
    // read right after this without taking its mutex.
    ASSERT_TRUE(sim().emitEvent("nfc", block, true));
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0].app, "nfc");
    EXPECT_EQ(log.events[0].bytes, block);
    EXPECT_FALSE(log.events[0].dataNull);
    EXPECT_NE(log.events[0].thread, std::this_thread::get_id());
    // Shows that the nested call went through. An engine holding its lock while delivering the
    // event would have hung instead.
    EXPECT_EQ(sim().callsTo("TPX_SendData").size(), 1u);
    log.callBack = nullptr;

    // NULL stays NULL; an empty block keeps an address.
    ASSERT_TRUE(sim().emitEvent("nfc", nullptr, 3, true));
    ASSERT_TRUE(sim().emitEvent("nfc", std::vector<uint8_t>(), true));
    ASSERT_EQ(log.events.size(), 3u);
    EXPECT_TRUE(log.events[1].dataNull);
    EXPECT_FALSE(log.events[2].dataNull);
    EXPECT_TRUE(log.events[2].bytes.empty());
}

TEST_F(SimEventTest, UnwaitedEventsAreJoinedByReset) {
    std::vector<uint8_t> block = {1, 2, 3};
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(sim().emitEvent("nfc", block, false));
    // Changed while deliveries may still be pending. If the engine kept a pointer to the caller's
    // vector, some events would show 9 as their first byte.
    block[0] = 9; // the engine delivers its own copy
    sim().reset();
    std::lock_guard<std::mutex> lock(log.mutex);
    ASSERT_EQ(log.events.size(), 5u);
    for (const auto &e : log.events)
        EXPECT_EQ(e.bytes, (std::vector<uint8_t>{1, 2, 3}));
    // Reset also forgot the registration.
    EXPECT_FALSE(sim().emitEvent("nfc", block, true));
}

// The return value of emitEvent tells whether a callback was registered for the name. The four
// refusals cover a name never registered, one unregistered, and one whose registration failed; the
// empty log confirms that nothing was delivered either way.
TEST_F(SimEventTest, OnlyRegisteredAppletsGetEvents) {
    EXPECT_FALSE(sim().emitEvent("other", {1}, true));
    ASSERT_EQ(Entry<TPX_UnregisterEventCb_t>("TPX_UnregisterEventCb")("nfc"), 0);
    EXPECT_FALSE(sim().emitEvent("nfc", {1}, true));
    // A scripted registration failure registers nothing.
    sim().script("TPX_RegisterEventCb", R"({"rc":7})");
    EXPECT_EQ(Entry<TPX_RegisterEventCb_t>("TPX_RegisterEventCb")("nfc", &RecordEvent), 7);
    EXPECT_FALSE(sim().emitEvent("nfc", {1}, true));
    EXPECT_TRUE(log.events.empty());
}

// A callback that, for the block {1}, waits until the test lets it go on and then
// stops the engine's events from the engine's own thread.
struct StopFromCallback {
    std::mutex mutex;
    std::condition_variable changed;
    bool go = false;
    std::vector<std::string> seen;
    std::set<std::thread::id> threads;
    void (*stop)() = nullptr;
};

// Outlives every test, so that a test that fails early leaves no callback behind it
// pointing at what is gone.
StopFromCallback g_stopper;

void StoppingEvent(const char *, uint32_t length, const uint8_t *data) {
    StopFromCallback &s = g_stopper;
    const int value = length > 0 && data != nullptr ? data[0] : 0;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.seen.push_back(std::to_string(value));
        s.threads.insert(std::this_thread::get_id());
        s.changed.notify_all();
        if (value != 1)
            return;
        // A generous bound: it only decides when to give up on a broken test.
        s.changed.wait_for(lock, std::chrono::seconds(60), [&s] { return s.go; });
    }
    s.stop();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.seen.push_back("1 stopped");
}

// A stop from inside a callback cannot wait for its own thread: what waits behind it is
// delivered there and then, before the stop returns, and nothing deadlocks.
TEST_F(SimTest, AStopFromACallbackDeliversWhatWaitsBehindIt) {
    StopFromCallback &stopper = g_stopper;
    stopper.stop = sim().entry<void (*)()>("tpxsim_stop_events");
    ASSERT_EQ(Entry<TPX_RegisterEventCb_t>("TPX_RegisterEventCb")("stopper", &StoppingEvent), 0);
    ASSERT_TRUE(sim().emitEvent("stopper", {1}, false));
    {
        std::unique_lock<std::mutex> lock(stopper.mutex);
        ASSERT_TRUE(stopper.changed.wait_for(lock, std::chrono::seconds(60),
                                             [&] { return !stopper.seen.empty(); }));
    }
    // Queued behind the callback that is running.
    ASSERT_TRUE(sim().emitEvent("stopper", {2}, false));
    ASSERT_TRUE(sim().emitEvent("stopper", {3}, false));
    {
        std::lock_guard<std::mutex> lock(stopper.mutex);
        stopper.go = true;
    }
    stopper.changed.notify_all();
    sim().stopEvents();
    std::lock_guard<std::mutex> lock(stopper.mutex);
    EXPECT_EQ(stopper.seen, (std::vector<std::string>{"1", "2", "3", "1 stopped"}));
    ASSERT_EQ(stopper.threads.size(), 1u) << "one engine thread delivers every event";
    EXPECT_NE(*stopper.threads.begin(), std::this_thread::get_id());
}

// The threads of this process.
std::size_t ThreadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto &task : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Deliveries seen by CountingEvent, and how many ran at once.
struct DeliveryCount {
    std::atomic<int> inFlight{0};
    std::atomic<int> mostAtOnce{0};
    std::atomic<long> waited{0};   // the test's block {1}
    std::atomic<long> unwaited{0}; // its block {2}
    std::atomic<long> tapEvents{0};
};

DeliveryCount g_deliveries; // outlives every test, as g_stopper

void CountingEvent(const char *, uint32_t length, const uint8_t *data) {
    DeliveryCount &d = g_deliveries;
    const int now = ++d.inFlight;
    int most = d.mostAtOnce.load();
    while (now > most && !d.mostAtOnce.compare_exchange_weak(most, now)) {
    }
    // A card tap's events are seven bytes and more; the test's own are one.
    ++(length >= 7 ? d.tapEvents : data[0] == 1 ? d.waited : d.unwaited);
    --d.inFlight;
}

// Events waited for, events not waited for, card taps and stops, from four threads at
// once: one engine thread at a time delivers, a waited event has arrived when the call
// returns, every single event the engine took is delivered by the last stop, what it
// did not take is refused with its reason, and no thread is left behind.
TEST_F(SimTest, EventsTapsAndStopsFromManyThreadsShareOneWorker) {
    DeliveryCount &deliveries = g_deliveries;
    const char *app = "nfc";
    ASSERT_EQ(Entry<TPX_RegisterEventCb_t>("TPX_RegisterEventCb")(app, &CountingEvent), 0);
    const uint8_t init[] = {0x03, 0x00, 0x00, 0x27, 0x10};
    uint8_t id[4] = {};
    uint16_t idLength = sizeof id;
    ASSERT_EQ(Entry<TPX_SendAndReceiveData_t>("TPX_SendAndReceiveData")(app, 0, 520, sizeof init,
                                                                        init, &idLength, id),
              0);
    auto send = Entry<TPX_SendData_t>("TPX_SendData");
    // Once the first thread of the process has come and gone, so that a sanitizer's own
    // thread, started with it, is counted before as after.
    ASSERT_TRUE(sim().emitEvent(app, {0}, true));
    sim().stopEvents();
    const std::size_t before = ThreadCount();
    deliveries.mostAtOnce = 0;
    deliveries.waited = 0;
    deliveries.unwaited = 0;
    deliveries.tapEvents = 0;

    StderrCapture capture; // refusals are expected, one line each
    constexpr int kRounds = 300;
    // Taps hold their place for 1.2 s: a few, so that the single events find room too.
    constexpr int kTaps = 40;
    std::atomic<long> waitedTaken{0}, unwaitedTaken{0}, tapsTaken{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (sim().emitEvent(app, {1}, true)) {
                EXPECT_EQ(deliveries.waited.load(), ++waitedTaken);
            }
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i)
            if (sim().emitEvent(app, {2}, false))
                ++unwaitedTaken;
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kTaps; ++i) {
            const int32_t rc = send(app, 0, 0x7F01, 0, nullptr);
            EXPECT_TRUE(rc == 0 || rc == 16) << rc;
            tapsTaken += rc == 0;
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds / 10; ++i) {
            sim().stopEvents();
            std::this_thread::yield();
        }
    });
    for (std::thread &t : threads)
        t.join();
    sim().stopEvents();

    EXPECT_EQ(deliveries.mostAtOnce.load(), 1);
    EXPECT_EQ(deliveries.waited.load(), waitedTaken.load());
    EXPECT_EQ(deliveries.unwaited.load(), unwaitedTaken.load());
    EXPECT_GT(waitedTaken.load(), 0);
    // A stop drops the rest of a tap's events.
    EXPECT_LE(deliveries.tapEvents.load(), 3 * tapsTaken.load());
    EXPECT_EQ(ThreadCount(), before);
#ifndef _WIN32
    // There the capture holds the debugger's output, and the engine's reasons go to
    // standard error.
    const std::string refused = capture.text();
    if (waitedTaken + unwaitedTaken < 2 * kRounds) {
        EXPECT_NE(refused.find("tpxsim: event for applet \"nfc\" refused: 64 deliveries wait "
                               "already\n"),
                  std::string::npos);
    }
    if (tapsTaken < kTaps) {
        EXPECT_NE(refused.find("tpxsim: card tap for applet \"nfc\" refused: 64 event "
                               "deliveries wait already\n"),
                  std::string::npos);
    }
#endif
    std::cout << "taken: " << waitedTaken << " waited and " << unwaitedTaken
              << " unwaited events of " << kRounds << " each, " << tapsTaken << " taps of " << kTaps
              << "; tap events delivered " << deliveries.tapEvents << "\n";
}

// Atomic because an engine thread sets it and the test's thread reads it.
std::atomic<bool> g_slowEventDone{false};

void SlowEvent(const char *, uint32_t, const uint8_t *) {
    // The delay keeps the callback running while the engine is being closed; without it the event
    // would usually be over before there was anything to join.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_slowEventDone = true;
}

TEST(SimUnload, UnloadingJoinsOutstandingEventThreads) {
    // A variant nothing else in this program holds open, so closing it unloads it.
    const std::string path = EnginePath("no_deinit");
    {
        SimControl engine(path);
        auto registerCb = engine.entry<TPX_RegisterEventCb_t>("TPX_RegisterEventCb");
        ASSERT_NE(registerCb, nullptr);
        ASSERT_EQ(registerCb("nfc", &SlowEvent), 0);
        ASSERT_TRUE(engine.emitEvent("nfc", {1}, false));
    }
    ASSERT_FALSE(LibraryIsLoaded(path)) << "engine still loaded";
    EXPECT_TRUE(g_slowEventDone) << "an event thread outlived the engine";
}

struct VariantCase {
    const char *variant;
    const char *file;
    const char *absentFile; // must not exist in the variant's directory, or nullptr
    // Entry points that the library must not export. Any name in OVK_TPX_ENTRY_POINTS that is not
    // listed here must be present.
    std::set<std::string> omitted;
};

std::set<std::string> Tpx3Names() {
    std::set<std::string> names;
// OVK_TPX_ENTRY_POINTS applies the given macro to each entry point, so the names come from the API
// header and a new TPX3_ function is included without a change here. rfind with position 0 matches
// only at the start of the name.
#define OVK_TEST_TPX3(name, ...)                                                                   \
    if (std::string(#name).rfind("TPX3_", 0) == 0)                                                 \
        names.insert(#name);
    OVK_TPX_ENTRY_POINTS(OVK_TEST_TPX3)
#undef OVK_TEST_TPX3
    return names;
}

// Describes a variant by what it keeps, which is shorter where nearly everything is left out, as
// in "minimal" with its two functions.
std::set<std::string> AllBut(std::set<std::string> keep) {
    std::set<std::string> names;
#define OVK_TEST_NAME(name, ...)                                                                   \
    if (keep.count(#name) == 0)                                                                    \
        names.insert(#name);
    OVK_TPX_ENTRY_POINTS(OVK_TEST_NAME)
#undef OVK_TEST_NAME
    return names;
}

TEST(SimVariants, EachVariantLacksExactlyItsOmittedEntryPoints) {
    const VariantCase cases[] = {
        {"full", "tpx64.dll", nullptr, {}},
        {"full", "otpTpx64.dll", nullptr, {}},
        {"otp_only", "otpTpx64.dll", "tpx64.dll", {}},
        {"minimal", "tpx64.dll", nullptr, AllBut({"TPX_Init", "TPX_GetVersion"})},
        {"no_deinit", "tpx64.dll", nullptr, {"TPX_DeInit"}},
        {"no_tpx3", "tpx64.dll", nullptr, Tpx3Names()},
        {"install_otps_only", "tpx64.dll", nullptr, {"TPX_Install"}},
        {"otp_caps_only", "tpx64.dll", nullptr, {"TPX_GetCapabilities"}},
        {"no_send_receive", "tpx64.dll", nullptr, {"TPX_SendAndReceiveData"}},
    };
    static const char *const kControl[] = {
        "tpxsim_reset",      "tpxsim_set_version",  "tpxsim_script",     "tpxsim_calls",
        "tpxsim_emit_event", "tpxsim_record_calls", "tpxsim_stop_events"};
    for (const VariantCase &c : cases) {
        SCOPED_TRACE(std::string(c.variant) + "/" + c.file);
        const std::string path = EnginePath(c.variant, c.file);
        if (c.absentFile != nullptr) {
            EXPECT_FALSE(Exists(EnginePath(c.variant, c.absentFile))) << c.absentFile;
        }
        void *handle = OpenLibraryFile(path, path);
#define OVK_TEST_SYMBOL(name, ...)                                                                 \
    { EXPECT_EQ(LibrarySymbol(handle, #name) != nullptr, c.omitted.count(#name) == 0) << #name; }
        OVK_TPX_ENTRY_POINTS(OVK_TEST_SYMBOL)
#undef OVK_TEST_SYMBOL
        for (const char *name : kControl)
            EXPECT_NE(LibrarySymbol(handle, name), nullptr) << name;
        CloseLibraryFile(handle);
    }
}

// A host may load the engine under either name. A call made through one must show up in the
// records read through the other, which would fail if each file had a state of its own.
TEST(SimVariants, BothFileNamesOfTheFullEngineShareOneState) {
    SimControl main(EnginePath("full", "tpx64.dll"));
    SimControl other(EnginePath("full", "otpTpx64.dll"));
    main.reset();
    auto init = other.entry<TPX_Init_t>("TPX_Init");
    ASSERT_NE(init, nullptr);
    init();
    EXPECT_EQ(main.callsTo("TPX_Init").size(), 1u);
    main.reset();
}

} // namespace
} // namespace ovk::test
