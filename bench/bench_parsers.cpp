// The three request parsers from 1 KB to 1 MB of input, beside a reference scan that
// reads the same bytes once into views, so their cost can be judged in one run.
#include "common/param_map.h"
#include "growth_reporter.h"
#include "reference_scan.h"
#include "request/query_params.h"

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// A flat body of pairs {"k0":"vvvv","k1":"vvvv",...} of about size bytes.
std::string MakeBody(std::size_t size) {
    // Every pair ends in a comma, and the last comma is then turned into the closing brace. The
    // text overshoots by less than one pair: a size of 1000 gives 60 pairs and 1011 bytes.
    std::string body = "{";
    for (int i = 0; body.size() < size; ++i)
        body += "\"k" + std::to_string(i) + "\":\"QUJDRA==\",";
    body.back() = '}';
    return body;
}

std::string MakeUrl(std::size_t size) {
    std::string url = "security/ovk/tpxdata?API=5";
    // The running number makes each key different, so a parser that collects into a map has to
    // keep them all.
    for (int i = 0; url.size() < size; ++i)
        url += "&k" + std::to_string(i) + "=QUJD";
    return url;
}

std::string MakeHeaders(std::size_t size) {
    std::string h;
    for (int i = 0; h.size() < size; ++i)
        h += "X-Filler-" + std::to_string(i) + ": some header value here\r\n";
    // The wanted header follows all the filler, so a search from the front passes over the whole
    // block and its cost grows with the size. These two lines come on top of the requested size.
    return h + "Origin: https://127.0.0.1:8443\r\nx-jwstoken: abc\r\n";
}

void BM_ParseBodyParams(benchmark::State &state) {
    std::string body = MakeBody(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(ovk::ParseBodyParams(body));
    // Uses the real length of the text, which is a little more than the requested size.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_ParseQueryParams(benchmark::State &state) {
    std::string url = MakeUrl(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(ovk::ParseQueryParams(url.c_str()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * url.size()));
}

void BM_ExtractOrigin(benchmark::State &state) {
    std::string headers = MakeHeaders(static_cast<std::size_t>(state.range(0)));
    char origin[ovk::kOriginBytes];
    for (auto _ : state) {
        ovk::ExtractOrigin(headers.c_str(), origin);
        benchmark::DoNotOptimize(origin);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * headers.size()));
}

void BM_ReferenceViewScan(benchmark::State &state) {
    std::string body = MakeBody(static_cast<std::size_t>(state.range(0)));
    // Kept across iterations, unlike the result of the map scan below, which is new in every
    // round.
    ovk::bench::ViewPairs out;
    for (auto _ : state)
        benchmark::DoNotOptimize(ovk::bench::ReferenceScan(body, out));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// A data request body of the usual size.
const std::string kSmallBody =
    R"({"appname":"C41A0B7E93D24F58A6E1B3C07D952F1A","sessionhandle":"17","datatype":"521","b64data":"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=","x":"1"})";

void BM_ParseBodyParams200B(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(ovk::ParseBodyParams(kSmallBody));
}

void BM_ReferenceViewScan200B(benchmark::State &state) {
    ovk::bench::ViewPairs out;
    for (auto _ : state)
        benchmark::DoNotOptimize(ovk::bench::ReferenceScan(kSmallBody, out));
}

// The same scan into a fresh ordered map of views: the least a reader pays whose
// result is a map.
void BM_ReferenceMapScan200B(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(ovk::bench::ReferenceScanToMap(kSmallBody));
}

} // namespace

// 1 KB, 10 KB, 100 KB and 1 MB.
constexpr int64_t kSmallest = 1000;
constexpr int64_t kLargest = 1000000;
// The size becomes the last part of the name, as in BM_ParseBodyParams/1000, and the growth report
// reads it from there. The 200B benchmarks have no such part and are left out of that report.
BENCHMARK(BM_ParseBodyParams)->RangeMultiplier(10)->Range(kSmallest, kLargest);
BENCHMARK(BM_ParseQueryParams)->RangeMultiplier(10)->Range(kSmallest, kLargest);
BENCHMARK(BM_ExtractOrigin)->RangeMultiplier(10)->Range(kSmallest, kLargest);
BENCHMARK(BM_ReferenceViewScan)->RangeMultiplier(10)->Range(kSmallest, kLargest);
BENCHMARK(BM_ParseBodyParams200B);
BENCHMARK(BM_ReferenceViewScan200B);
BENCHMARK(BM_ReferenceMapScan200B);

int main(int argc, char **argv) {
    constexpr int kWarmUpRounds = 20000;
    // The warm-up is handed over as a function so that it runs after the arguments are checked and
    // before the first benchmark.
    return ovk::bench::RunWithGrowth(argc, argv, [] {
        const std::string body = MakeBody(1000);
        for (int i = 0; i < kWarmUpRounds; ++i) {
            benchmark::DoNotOptimize(ovk::ParseBodyParams(kSmallBody));
            // The 1 KB body takes every tenth round, 2000 in all, so larger results are warmed up
            // too without making the start much longer.
            if (i % 10 == 0)
                benchmark::DoNotOptimize(ovk::ParseBodyParams(body));
        }
    });
}
