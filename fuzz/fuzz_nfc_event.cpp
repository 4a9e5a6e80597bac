// NFCEventCBFunc: the engine's event blocks. The harness registers an applet for NFC
// events through a data request (API 21) and subscribes over WAMP as the input asks;
// then the block reaches the callback the plug-in registered with the engine.
//
// Input: FLAGS then the rest.
//   FLAGS bit 0  a WAMP client is subscribed
//   FLAGS bit 1  the event names another applet: the rest up to the first zero byte is
//                its name, the block follows
//   FLAGS bit 2  the engine passes no block at all (a null address)
//   FLAGS bit 3  delivered from a thread of the simulated engine, not the harness's own
// An event reaches the subscriber only when it is for the registered applet and its
// block holds class 1 and owner 0; it then arrives as exactly one EVENT whose data is
// the whole block in Base64.
#include "engine/nfc_events.h"
#include "fuzz_support.h"

#include <string>
#include <vector>

namespace {

using ovk::fuzz::Check;

constexpr uint64_t kConnection = 0x5566778899aabbccULL;
constexpr const char *kApplet = "a7c20f94b31e4d58816f2e09cd47b3a2";
constexpr uint8_t kSubscribed = 1, kOtherApplet = 2, kNullBlock = 4, kEngineThread = 8;

void SetUp(ovk::fuzz::Plugin &plugin) {
    // The global log switch is set by a load with logging on; the callback logs
    // through it, names from the engine included.
    plugin.Restart(true);
    Check(WampConnectionInitialize(kConnection, false, 0), "WampConnectionInitialize refused");
    std::string body = std::string("{\"appname\":\"") + kApplet + "\"}";
    ovk::fuzz::Response r = plugin.Request("POST", "security/ovk/tpxdata?API=21", "",
                                           reinterpret_cast<const uint8_t *>(body.data()),
                                           static_cast<uint32_t>(body.size()));
    Check(r.status == 200 && r.body.find("\"pluginRetCode\":\"0\"") != std::string::npos,
          "NFC events could not be enabled: " + r.body);
}

void Send(uint64_t connection, const std::string &message) {
    WampMessageReceive(connection, static_cast<uint32_t>(message.size()), message.data());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ovk::fuzz::Plugin &plugin = ovk::fuzz::Plugin::Get();
    static bool ready = (SetUp(plugin), true);
    (void)ready;
    if (size == 0)
        return 0;

    const uint8_t flags = data[0];
    std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string app = kApplet;
    if (flags & kOtherApplet) {
        size_t end = rest.find('\0');
        app = rest.substr(0, end);
        rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
    }
    // A block of exactly its length, so that reading past it is caught.
    std::vector<uint8_t> block(rest.begin(), rest.end());
    const uint8_t *address = (flags & kNullBlock) ? nullptr : block.data();
    if (address == nullptr && !(flags & kNullBlock))
        address = reinterpret_cast<const uint8_t *>(""); // an empty block still has an address

    Send(kConnection, (flags & kSubscribed) ? R"([32,1,{},"nfc"])" : "[6]");
    plugin.TakeSent();

    const auto length = static_cast<uint32_t>(block.size());
    if (flags & kEngineThread)
        plugin.sim().emitEvent(app, address, length, true);
    else
        ovk::NFCEventCBFunc(app.c_str(), length, address);
    std::vector<ovk::fuzz::SentMessage> sent = plugin.TakeSent();

    const bool forwarded =
        app == kApplet && address != nullptr && length >= 5 && block[1] == 1 && block[2] == 0;
    if (!forwarded || !(flags & kSubscribed)) {
        Check(sent.empty(), "an event that must not reach the subscriber: " +
                                (sent.empty() ? std::string() : sent[0].text));
        return 0;
    }
    const unsigned code = static_cast<unsigned>(block[3] << 8 | block[4]);
    const std::string expected = "[36,7814135367,1,{},[\"nfcevent:" + std::to_string(code) +
                                 "\",\"" + ovk::fuzz::Base64(block.data(), block.size()) + "\"]]";
    Check(sent.size() == 1, "one EVENT expected, got " + std::to_string(sent.size()));
    Check(sent[0].connection == kConnection, "the EVENT went to another connection");
    Check(sent[0].text == expected, "EVENT " + sent[0].text + " where " + expected + " was due");
    return 0;
}
