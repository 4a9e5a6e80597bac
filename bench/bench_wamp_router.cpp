// The host's WAMP router in the process, without a socket: a session's CALL through the
// router to a plug-in that answers from inside the call, back to the session's queue
// (call throughput), and one EVENT of the plug-in fanned out to every subscribed session
// of the enabling origin (per session count). The baseline beside each is the router's
// own least: the session's queue taking the same answer texts.
#include "host/router/wamp_router.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using ovkhost::WampRouter;

class CountingSink : public ovkhost::WampSessionSink {
public:
    bool Send(std::string message) override {
        ++sent;
        benchmark::DoNotOptimize(message.data());
        return true;
    }
    void Close(ovkhost::WampCloseCode) override {}
    std::size_t sent = 0;
};

// Answers every CALL at once, as the plug-in's "demo/simple" does, and every subscription.
class AnsweringPlugin : public ovkhost::WampPluginPort {
public:
    void Open(std::uint64_t c) noexcept override { connection = c; }
    void Close(std::uint64_t) noexcept override {}
    void Deliver(std::uint64_t c, const std::string &message) noexcept override {
        // The host's request id stands second in everything it sends.
        std::size_t comma = message.find(',');
        std::string id = message.substr(comma + 1, message.find(',', comma + 1) - comma - 1);
        if (message.compare(0, 4, "[48,") == 0)
            router->FromPlugin(c, "[50," + id + ",{},[\"Hey THere\"]]");
        else if (message.compare(0, 4, "[32,") == 0)
            router->FromPlugin(c, "[33," + id + ",7814135367]");
        else
            router->FromPlugin(c, "[35," + id + "]");
    }
    WampRouter *router = nullptr;
    std::uint64_t connection = 0;
};

struct Bench {
    Bench() : router(plugin, ovkhost::WampRouterLimits()) {
        plugin.router = &router;
        router.Start();
    }
    std::shared_ptr<CountingSink> Join() {
        auto sink = std::make_shared<CountingSink>();
        auto key = router.Open(sink, std::nullopt, "bench");
        router.Receive(key, "[1,\"realm1\",{}]");
        keys.push_back(key);
        return sink;
    }
    AnsweringPlugin plugin;
    WampRouter router;
    std::vector<WampRouter::SessionKey> keys;
};

void BM_Router_Call(benchmark::State &state) {
    Bench bench;
    auto sink = bench.Join();
    const WampRouter::SessionKey key = bench.keys.back();
    const std::string call = "[48,9,{},\"demo/simple\",[\"a\"]]";
    const std::size_t before = sink->sent;
    for (auto _ : state)
        bench.router.Receive(key, call);
    if (sink->sent - before != static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("not every call was answered");
    state.SetItemsProcessed(state.iterations());
}

void BM_Router_Event(benchmark::State &state) {
    Bench bench;
    bench.router.SetEventOrigin(std::nullopt);
    std::vector<std::shared_ptr<CountingSink>> sinks;
    for (int i = 0; i < state.range(0); ++i) {
        sinks.push_back(bench.Join());
        bench.router.Receive(bench.keys.back(), "[32,1,{},\"security.ovk.nfc\"]");
    }
    const std::string event = "[36,7814135367,1,{},[\"nfcevent:1\",\"AAEAAAEECFo8kSJ+EAAAAA==\"]]";
    for (auto _ : state)
        bench.router.FromPlugin(bench.plugin.connection, event);
    for (const auto &sink : sinks)
        if (sink->sent != static_cast<std::size_t>(state.iterations()) + 2)
            state.SkipWithError("not every session got every event");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The least of either: the answer texts into a session's queue.
void BM_Unavoidable_Send(benchmark::State &state) {
    CountingSink sink;
    const std::string text = "[50,9,{},[\"Hey THere\"]]";
    for (auto _ : state)
        sink.Send(text);
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_Router_Call);
BENCHMARK(BM_Router_Event)->Arg(1)->Arg(16);
BENCHMARK(BM_Unavoidable_Send);

BENCHMARK_MAIN();
