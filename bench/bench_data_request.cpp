// Data requests through ProcessRequest of the built library against the simulated
// engine, each beside the work that no implementation can leave out for the same
// bytes: the view scan of the body, libb64 decoding or encoding, and the same engine
// call made directly. The ratio of a pair is the plug-in's price.
#include "plugin_harness.h"
#include "reference_scan.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

extern "C" {
#include <b64/cdecode.h>
#include <b64/cencode.h>
}

namespace {

using ovk::bench::Answer;
using ovk::bench::PluginHarness;

constexpr std::size_t kPayloadBytes = 1024;
constexpr const char *kApp = "C41A0B7E93D24F58A6E1B3C07D952F1A";
constexpr uint32_t kSession = 17;
constexpr uint16_t kDataType = 7;
// The engine keeps a record of every call; it is emptied this often (outside the
// timing) so that a long run measures calls, not a growing record.
constexpr int64_t kResetEvery = 256;
constexpr int kWarmUpRequests = 20000;

// The header block as the host writes it for a page's request.
constexpr const char *kHeaders = "Host: 127.0.0.1:8080\r\n"
                                 "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
                                 "Accept: */*\r\n"
                                 "Content-Type: application/json\r\n"
                                 "Content-Length: 1500\r\n"
                                 "Origin: http://127.0.0.1:8080\r\n";

// Set by main before any benchmark runs and cleared after the last one; it points to a local of
// main.
PluginHarness *g_harness = nullptr;

// Raw bytes and the request bodies built from them. The member initializers run before the
// constructor body, so the byte strings are ready when the bodies are put together. Each string
// has its own seed, so the contents differ from one another.
struct Payloads {
    std::string sendBytes = ovk::bench::PseudoRandomBytes(kPayloadBytes, 1);
    std::string receiveBytes = ovk::bench::PseudoRandomBytes(kPayloadBytes, 2);
    std::string token = ovk::bench::PseudoRandomBytes(48, 3);
    std::string vendor = ovk::bench::PseudoRandomBytes(16, 4);
    std::string sendBody, receiveBody, otpBody;
    Payloads() {
        // The common opening ends in a comma, and each body that uses it adds its last member and
        // the closing brace.
        const std::string head = std::string("{\"appname\":\"") + kApp + "\",\"sessionhandle\":\"" +
                                 std::to_string(kSession) + "\",\"datatype\":\"" +
                                 std::to_string(kDataType) + "\",";
        // 1024 bytes become 1368 base64 characters (342 groups of four), so the body is about a
        // third larger than the payload it carries.
        sendBody = head + "\"b64data\":\"" + ovk::bench::Base64Line(sendBytes) + "\"}";
        receiveBody = head + "\"expdatalen\":\"" + std::to_string(kPayloadBytes) + "\"}";
        // The announced lengths, 64 and 16, are repeated as plain numbers in
        // BM_Unavoidable_GetOtp; change both together or the pair no longer does the same work.
        otpBody = std::string("{\"appname\":\"") + kApp + "\",\"b64tokendata\":\"" +
                  ovk::bench::Base64Line(token) + "\",\"b64vendordata\":\"" +
                  ovk::bench::Base64Line(vendor) +
                  "\",\"expenctokenlen\":\"64\",\"expotplen\":\"16\",\"sessionhandle\":\"" +
                  std::to_string(kSession) + "\"}";
    }
};

const Payloads &P() {
    // Built on first use. The warm-up in main makes that first call, so the building is never part
    // of a timed loop.
    static const Payloads payloads;
    return payloads;
}

// Scripted answers, so the figures do not hang on what the engine's defaults compute.
void ScriptSend() {
    g_harness->ScriptEngine("TPX_SendData", "{\"rc\":0}");
}

void ScriptOtp() {
    // The second output is the request's own token again, 48 bytes, which fits the 64 the request
    // announces. The first is the six characters of the code.
    g_harness->ScriptEngine("TPX_GetOTP", "{\"rc\":0,\"out\":\"" + ovk::bench::ToHex("123456") +
                                              "\",\"out2\":\"" + ovk::bench::ToHex(P().token) +
                                              "\"}");
}

void ScriptReceive() {
    g_harness->ScriptEngine("TPX_ReceiveData",
                            "{\"rc\":0,\"out\":\"" + ovk::bench::ToHex(P().receiveBytes) + "\"}");
}

// Empties the engine's call record every kResetEvery iterations, outside the timing.
class RecordTrim {
public:
    // Holds the benchmark's state by reference, so it must be a local of the benchmark function.
    // Without a rescript function a trim only resets the engine.
    RecordTrim(benchmark::State &state, std::function<void()> rescript = {})
        : m_state(state), m_rescript(std::move(rescript)) {}
    void Tick() {
        // The count goes up first, so the first trim follows iteration 256 and not the first one.
        if (++m_count % kResetEvery != 0)
            return;
        // Pausing and resuming the clock has a cost of its own, which is why it is done once in
        // 256 iterations and not in each.
        m_state.PauseTiming();
        g_harness->ResetEngine();
        // The script is set again after the reset, the same order as at the start of a benchmark,
        // so that the following calls meet the same answer.
        if (m_rescript)
            m_rescript();
        m_state.ResumeTiming();
    }

private:
    benchmark::State &m_state;
    std::function<void()> m_rescript;
    int64_t m_count = 0;
};

// Ends the whole process with code 2: a figure for a request that was answered wrongly would be
// worse than none.
void Expect(bool ok, const char *what, const std::string &body) {
    if (!ok) {
        std::fprintf(stderr, "bench: %s answered %s\n", what, body.c_str());
        std::exit(2);
    }
}

// One request answered as the plug-in answers it, checked once before timing.
void CheckAnswer(const char *url, const std::string &body, const char *what,
                 std::initializer_list<const char *> needles) {
    Answer answer;
    g_harness->Request("POST", url, kHeaders, body, &answer);
    // The status and each expected piece of text must both hold. The pieces are plain substrings,
    // so the order of members in the answer does not matter.
    for (const char *needle : needles)
        Expect(answer.status == 200 && answer.body.find(needle) != std::string::npos, what,
               answer.body);
}

// ---- through the plug-in

void BM_Request_Send1KiB(benchmark::State &state) {
    // Reset, script, check, then time: the other data benchmarks keep this order as well. The
    // check needs the script in place, and it runs ahead of the loop so that its cost is not
    // measured.
    g_harness->ResetEngine();
    ScriptSend();
    CheckAnswer("security/ovk/tpxdata?API=5", P().sendBody, "send",
                {"\"fnRetCode\":\"0\"", "\"pluginRetCode\":\"0\""});
    RecordTrim trim(state, ScriptSend);
    for (auto _ : state) {
        // No Answer is passed here, unlike in CheckAnswer, so the loop does not look at the
        // result.
        g_harness->Request("POST", "security/ovk/tpxdata?API=5", kHeaders, P().sendBody);
        trim.Tick();
    }
    // Counts the 1024 payload bytes and not the longer base64 body, the same measure as in the
    // direct counterpart, so the two rates can be compared.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayloadBytes));
}

void BM_Request_Receive1KiB(benchmark::State &state) {
    g_harness->ResetEngine();
    ScriptReceive();
    // The base64 text is a temporary, and its c_str() stays valid until this whole call has
    // finished. Moving the list into a variable of its own would leave a dangling pointer.
    CheckAnswer("security/ovk/tpxdata?API=6", P().receiveBody, "receive",
                {"\"fnRetCode\":\"0\"", "\"pluginRetCode\":\"0\"",
                 ovk::bench::Base64Line(P().receiveBytes).c_str()});
    RecordTrim trim(state, ScriptReceive);
    for (auto _ : state) {
        g_harness->Request("POST", "security/ovk/tpxdata?API=6", kHeaders, P().receiveBody);
        trim.Tick();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayloadBytes));
}

void BM_Request_GetOtp(benchmark::State &state) {
    g_harness->ResetEngine();
    ScriptOtp();
    // For the two outputs only the member names are checked, not their values.
    CheckAnswer(
        "security/ovk/tpxdata?API=15", P().otpBody, "OTP",
        {"\"fnRetCode\":\"0\"", "\"pluginRetCode\":\"0\"", "\"b64Data\"", "\"b64EncToken\""});
    RecordTrim trim(state, ScriptOtp);
    for (auto _ : state) {
        g_harness->Request("POST", "security/ovk/tpxdata?API=15", kHeaders, P().otpBody);
        trim.Tick();
    }
}

void BM_Request_Health(benchmark::State &state) {
    for (auto _ : state)
        g_harness->Request("GET", "security/ovk/health", kHeaders, std::string());
}

// ---- the unavoidable work for the same bytes

// The applet name as the engine takes it: NUL-terminated.
void CopyName(std::string_view name, char (&out)[513]) {
    // The array is taken by reference, so sizeof gives 513 and not the size of a pointer. At most
    // 512 characters are copied and longer names are cut; the 32 characters of kApp put the
    // terminator at index 32.
    std::size_t n = std::min(name.size(), sizeof out - 1);
    std::memcpy(out, name.data(), n);
    out[n] = '\0';
}

// Returns the number of bytes written, with no terminator. The caller provides the room: three
// bytes for every four characters of text.
std::size_t Decode(std::string_view text, uint8_t *out) {
    base64_decodestate state;
    base64_init_decodestate(&state);
    return static_cast<std::size_t>(base64_decode_block(text.data(), static_cast<int>(text.size()),
                                                        reinterpret_cast<char *>(out), &state));
}

// libb64's encoding, then its line feeds taken out: the one-line text a page receives.
std::size_t EncodeLine(const uint8_t *data, std::size_t n, char *out) {
    base64_encodestate state;
    base64_init_encodestate(&state);
    int k =
        base64_encode_block(reinterpret_cast<const char *>(data), static_cast<int>(n), out, &state);
    // The block call can hold back an incomplete group of bits; this call writes it with its
    // padding and a line feed, and must come last.
    k += base64_encode_blockend(out + k, &state);
    // std::remove closes the gaps in place and returns the new end, so the result is a length and
    // the text has no terminator. The buffer must hold the line feeds too: 1368 characters plus
    // feeds fit the 2048 that the receive benchmark gives.
    return static_cast<std::size_t>(std::remove(out, out + k, '\n') - out);
}

void BM_Unavoidable_Send1KiB(benchmark::State &state) {
    g_harness->ResetEngine();
    ScriptSend();
    // The cast must match the real signature of the engine function, as nothing checks it. The
    // lookup is done once, outside the timing.
    auto send = reinterpret_cast<TPX_SendData_t>(g_harness->EngineSymbol("TPX_SendData"));
    ovk::bench::ViewPairs views;
    // Sized by the whole body, which is more than its decoded part can need. It is allocated once,
    // so the loop does not pay for it.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[P().sendBody.size()]);
    char app[513];
    RecordTrim trim(state, ScriptSend);
    for (auto _ : state) {
        // The views point into the body, which lives until the process ends, so no text is copied
        // before CopyName.
        ovk::bench::ReferenceScan(P().sendBody, views);
        CopyName(ovk::bench::FindView(views, "appname"), app);
        std::size_t n = Decode(ovk::bench::FindView(views, "b64data"), bytes.get());
        // Using the return value keeps the optimizer from treating the result as dead. The cast is
        // lossless, as n is 1024.
        benchmark::DoNotOptimize(
            send(app, kSession, kDataType, static_cast<uint16_t>(n), bytes.get()));
        trim.Tick();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayloadBytes));
}

void BM_Unavoidable_Receive1KiB(benchmark::State &state) {
    g_harness->ResetEngine();
    ScriptReceive();
    auto receive = reinterpret_cast<TPX_ReceiveData_t>(g_harness->EngineSymbol("TPX_ReceiveData"));
    ovk::bench::ViewPairs views;
    // Exactly the size that the body announces in expdatalen, so the length passed to the engine
    // never exceeds the buffer.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kPayloadBytes]);
    std::unique_ptr<char[]> text(new char[kPayloadBytes * 2]);
    char app[513];
    RecordTrim trim(state, ScriptReceive);
    for (auto _ : state) {
        ovk::bench::ReferenceScan(P().receiveBody, views);
        CopyName(ovk::bench::FindView(views, "appname"), app);
        // A view has no terminator and strtol needs one, hence the short string. The length is
        // read anew in each round because the engine gets its address and may change it.
        uint16_t length = static_cast<uint16_t>(std::strtol(
            std::string(ovk::bench::FindView(views, "expdatalen")).c_str(), nullptr, 10));
        int32_t rc = receive(app, kSession, kDataType, &length, buffer.get());
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(EncodeLine(buffer.get(), length, text.get()));
        trim.Tick();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayloadBytes));
}

void BM_Unavoidable_GetOtp(benchmark::State &state) {
    g_harness->ResetEngine();
    ScriptOtp();
    auto getOtp = reinterpret_cast<TPX_GetOTP_t>(g_harness->EngineSymbol("TPX_GetOTP"));
    ovk::bench::ViewPairs views;
    // Room to spare for the inputs: the token decodes to 48 bytes and the vendor data to 16.
    uint8_t token[128], vendor[64], otp[17], newToken[64];
    char text[256];
    char app[513];
    RecordTrim trim(state, ScriptOtp);
    for (auto _ : state) {
        ovk::bench::ReferenceScan(P().otpBody, views);
        CopyName(ovk::bench::FindView(views, "appname"), app);
        std::size_t tokenLength = Decode(ovk::bench::FindView(views, "b64tokendata"), token);
        std::size_t vendorLength = Decode(ovk::bench::FindView(views, "b64vendordata"), vendor);
        // Set again in every round, since the call takes both by address and can leave other
        // values in them.
        uint16_t otpLength = 16, newTokenLength = 64;
        int32_t rc = getOtp(app, kSession, static_cast<uint16_t>(tokenLength), token,
                            static_cast<uint16_t>(vendorLength), vendor, &otpLength, otp,
                            &newTokenLength, newToken);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(EncodeLine(otp, otpLength, text));
        // Overwrites the text of the line before; 64 bytes need 88 characters plus line feeds,
        // well within 256.
        benchmark::DoNotOptimize(EncodeLine(newToken, newTokenLength, text));
        trim.Tick();
    }
}

// A health answer is fixed text: the least is handing the host its two buffers.
void BM_Unavoidable_Health(benchmark::State &state) {
    static const char kBlock[] = "content-Type: text/json\r\n"
                                 "Access-Control-Allow-Origin: *\r\n"
                                 "Access-Control-Allow-Headers: api-key, accept, x-jwstoken\r\n";
    static const char kBody[] = "{\"alive\":\"true\",\"success\":\"true\"}";
    for (auto _ : state) {
        char *block = static_cast<char *>(std::malloc(sizeof kBlock));
        // The header block is copied with its terminator, the body without: 33 bytes.
        char *body = static_cast<char *>(std::malloc(sizeof kBody - 1));
        std::memcpy(block, kBlock, sizeof kBlock);
        std::memcpy(body, kBody, sizeof kBody - 1);
        // Makes the pointers and what they point to count as used; otherwise the compiler may drop
        // the allocations and copies altogether.
        benchmark::DoNotOptimize(block);
        benchmark::DoNotOptimize(body);
        std::free(block);
        std::free(body);
    }
}

} // namespace

// Each request is registered right before its counterpart, so the two figures of a ratio stand
// next to each other in the output.
BENCHMARK(BM_Request_Send1KiB);
BENCHMARK(BM_Unavoidable_Send1KiB);
BENCHMARK(BM_Request_Receive1KiB);
BENCHMARK(BM_Unavoidable_Receive1KiB);
BENCHMARK(BM_Request_GetOtp);
BENCHMARK(BM_Unavoidable_GetOtp);
BENCHMARK(BM_Request_Health);
BENCHMARK(BM_Unavoidable_Health);

int main(int argc, char **argv) {
    // Takes out the flags the library knows; whatever is left counts as an error and ends the run
    // before the harness is built.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    PluginHarness harness;
    g_harness = &harness;
    // The first requests of a process run on a cold heap and cold caches; without this
    // the first benchmark's first repetitions come out half again as slow.
    for (int i = 0; i < kWarmUpRequests; ++i) {
        harness.Request("POST", "security/ovk/tpxdata?API=5", kHeaders, P().sendBody);
        if (i % kResetEvery == kResetEvery - 1)
            harness.ResetEngine();
    }
    // 20000 rounds hold 78 full resets, up to round 19968; this one clears the remaining 32
    // records.
    harness.ResetEngine();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_harness = nullptr;
    return 0;
}
