// Event publication: one engine event through the plug-in's NFC callback and its
// publisher to the host's SendWampMessage, beside the least that path must do: encode
// the event block with libb64, write the EVENT text, call the host.
#include "engine/nfc_events.h"
#include "ovkplug.h"
#include "wamp/event_publisher.h"
#include "wamp/wamp_sender.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <b64/cencode.h>
}

namespace {

constexpr const char *kApp = "C41A0B7E93D24F58A6E1B3C07D952F1A";
constexpr uint64_t kConnection = 1;

// A card-detected block with a few bytes of card data after the header.
const uint8_t kBlock[] = {0x00, 0x01, 0x00, 0x00, 0x01, 0x04, 0x08, 0x5A,
                          0x3C, 0x91, 0x22, 0x7E, 0x10, 0x00, 0x00, 0x00};

std::atomic<uint64_t> g_sent{0};
std::size_t g_lastLength = 0;

bool OnSend(uint64_t, uint64_t, uint32_t length, const char *text) {
    g_sent.fetch_add(1, std::memory_order_relaxed);
    g_lastLength = length;
    benchmark::DoNotOptimize(text);
    return true;
}

void Subscribe() {
    ovk::g_sendWampMessage.store(&OnSend);
    ovk::g_host.store(1);
    ovk::g_engineEventForward.store(&ovk::ovkplug_EventCbFunc);
    ovk::g_nfcAppName.Store(kApp);
    WampConnectionInitialize(kConnection, false, 0);
    const std::string subscribe = R"([32,1,{},"security.ovk.nfc"])";
    WampMessageReceive(kConnection, static_cast<uint32_t>(subscribe.size()), subscribe.c_str());
}

void BM_Event_Publish(benchmark::State &state) {
    Subscribe();
    uint64_t before = g_sent.load();
    for (auto _ : state)
        ovk::NFCEventCBFunc(kApp, sizeof kBlock, kBlock);
    if (g_sent.load() - before != static_cast<uint64_t>(state.iterations()))
        state.SkipWithError("not every event reached the host");
}

void BM_Unavoidable_Event(benchmark::State &state) {
    char encoded[64];
    std::string text;
    for (auto _ : state) {
        base64_encodestate b64;
        base64_init_encodestate(&b64);
        int n = base64_encode_block(reinterpret_cast<const char *>(kBlock), sizeof kBlock, encoded,
                                    &b64);
        n += base64_encode_blockend(encoded + n, &b64);
        char *end = std::remove(encoded, encoded + n, '\n');
        text.assign("[36,7814135367,1,{},[\"nfcevent:1\",\"");
        text.append(encoded, end);
        text.append("\"]]");
        OnSend(1, kConnection, static_cast<uint32_t>(text.size()), text.c_str());
    }
}

} // namespace

BENCHMARK(BM_Event_Publish);
BENCHMARK(BM_Unavoidable_Event);

BENCHMARK_MAIN();
