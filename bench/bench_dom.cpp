// The message document model parsing the WAMP messages a page sends, beside JsonCpp's
// Reader and RapidJSON on the very same texts, plus one whole dispatch (parse, answer,
// hand-over to the host) for scale.
#include "ovkplug.h"
#include "wamp/dom.h"
#include "wamp/event_publisher.h"
#include "wamp/wamp_sender.h"

#include <benchmark/benchmark.h>
#include <json/reader.h>
#include <json/value.h>
#include <rapidjson/document.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Texts as browsers' WAMP clients send them. HELLO is answered by the host itself and
// never reaches the plug-in; it is here as the map-heavy case.
const std::vector<std::pair<const char *, std::string>> kMessages = {
    {"call", R"([48,9,{},"demo/simple",["a"]])"},
    {"subscribe", R"([32,7,{},"security.ovk.nfc"])"},
    {"unsubscribe", R"([34,8,7814135367])"},
    {"goodbye", R"([6,{},"wamp.close.normal"])"},
    {"publish", R"([16,3,{},"security.ovk.nfc"])"},
    {"hello",
     R"([1,"realm1",{"roles":{"caller":{"features":{"caller_identification":true,)"
     R"("progressive_call_results":true}},"callee":{"features":{"caller_identification":true,)"
     R"("pattern_based_registration":true,"shared_registration":true}},"publisher":)"
     R"({"features":{"publisher_identification":true,"subscriber_blackwhite_listing":true,)"
     R"("publisher_exclusion":true}},"subscriber":{"features":{"publisher_identification":)"
     R"(true,"pattern_based_subscription":true,"subscription_revocation":true}}}}])"},
};

constexpr int kWarmUpRounds = 20000;

void BM_DomModel(benchmark::State &state, const std::string &text) {
    for (auto _ : state)
        benchmark::DoNotOptimize(ParseJsonDocument(text.c_str(), text.size()));
}

void BM_RapidJson(benchmark::State &state, const std::string &text) {
    for (auto _ : state) {
        rapidjson::Document document;
        document.Parse(text.c_str(), text.size());
        if (document.HasParseError())
            state.SkipWithError("RapidJSON refused the text");
        benchmark::DoNotOptimize(document);
    }
}

void BM_JsonCppReader(benchmark::State &state, const std::string &text) {
    Json::Reader reader; // kept across iterations: the cheaper way for JsonCpp
    for (auto _ : state) {
        Json::Value value;
        if (!reader.parse(text.data(), text.data() + text.size(), value))
            state.SkipWithError("JsonCpp refused the text");
        benchmark::DoNotOptimize(value);
    }
}

bool CountSend(uint64_t, uint64_t, uint32_t, const char *) {
    return true;
}

// One whole message through the WAMP entry point: parse, read, answer, send.
void BM_WampDispatch(benchmark::State &state, const std::string &text) {
    ovk::g_sendWampMessage.store(&CountSend);
    WampConnectionInitialize(1, false, 0);
    for (auto _ : state)
        WampMessageReceive(1, static_cast<uint32_t>(text.size()), text.c_str());
}

} // namespace

int main(int argc, char **argv) {
    for (const auto &[name, text] : kMessages) {
        benchmark::RegisterBenchmark((std::string("BM_DomModel/") + name).c_str(), BM_DomModel,
                                     text);
        benchmark::RegisterBenchmark((std::string("BM_RapidJson/") + name).c_str(), BM_RapidJson,
                                     text);
        benchmark::RegisterBenchmark((std::string("BM_JsonCppReader/") + name).c_str(),
                                     BM_JsonCppReader, text);
    }
    for (const auto &[name, text] : kMessages)
        if (std::string(name) != "hello")
            benchmark::RegisterBenchmark((std::string("BM_WampDispatch/") + name).c_str(),
                                         BM_WampDispatch, text);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // A cold process runs its first benchmark slow for whole repetitions: warm it first.
    for (int i = 0; i < kWarmUpRounds; ++i)
        for (const auto &message : kMessages)
            benchmark::DoNotOptimize(
                ParseJsonDocument(message.second.c_str(), message.second.size()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
