// The three request parsers from 1 KB to 1 MB of input, beside a reference scan that
// reads the same bytes once into views, so their cost can be judged in one run.
#include "growth_reporter.h"
#include "request/param_map.h"
#include "request/query_params.h"

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// A flat body of pairs {"k0":"vvvv","k1":"vvvv",...} of about size bytes.
std::string MakeBody(std::size_t size) {
    std::string body = "{";
    for (int i = 0; body.size() < size; ++i)
        body += "\"k" + std::to_string(i) + "\":\"QUJDRA==\",";
    body.back() = '}';
    return body;
}

std::string MakeUrl(std::size_t size) {
    std::string url = "security/ovk/tpxdata?API=5";
    for (int i = 0; url.size() < size; ++i)
        url += "&k" + std::to_string(i) + "=QUJD";
    return url;
}

std::string MakeHeaders(std::size_t size) {
    std::string h;
    for (int i = 0; h.size() < size; ++i)
        h += "X-Filler-" + std::to_string(i) + ": some header value here\r\n";
    return h + "Origin: https://127.0.0.1:8443\r\nx-jwstoken: abc\r\n";
}

// The unavoidable work: one pass that cuts the body into key and value views.
std::size_t ReferenceScan(std::string_view b, std::vector<std::pair<std::string_view, std::string_view>> &out) {
    out.clear();
    std::size_t i = 0;
    while (true) {
        std::size_t k0 = b.find('"', i);
        if (k0 == std::string_view::npos)
            break;
        std::size_t k1 = b.find('"', k0 + 1);
        std::size_t v0 = b.find('"', k1 + 1);
        std::size_t v1 = b.find('"', v0 + 1);
        if (v1 == std::string_view::npos)
            break;
        out.emplace_back(b.substr(k0 + 1, k1 - k0 - 1), b.substr(v0 + 1, v1 - v0 - 1));
        i = v1 + 1;
    }
    return out.size();
}

void BM_ParseBodyParams(benchmark::State &state) {
    std::string body = MakeBody(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(ovk::ParseBodyParams(body));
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
    std::vector<std::pair<std::string_view, std::string_view>> out;
    for (auto _ : state)
        benchmark::DoNotOptimize(ReferenceScan(body, out));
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
    std::vector<std::pair<std::string_view, std::string_view>> out;
    for (auto _ : state)
        benchmark::DoNotOptimize(ReferenceScan(kSmallBody, out));
}

} // namespace

BENCHMARK(BM_ParseBodyParams)->RangeMultiplier(10)->Range(1 << 10, 1 << 20);
BENCHMARK(BM_ParseQueryParams)->RangeMultiplier(10)->Range(1 << 10, 1 << 20);
BENCHMARK(BM_ExtractOrigin)->RangeMultiplier(10)->Range(1 << 10, 1 << 20);
BENCHMARK(BM_ReferenceViewScan)->RangeMultiplier(10)->Range(1 << 10, 1 << 20);
BENCHMARK(BM_ParseBodyParams200B);
BENCHMARK(BM_ReferenceViewScan200B);

int main(int argc, char **argv) { return ovk::bench::RunWithGrowth(argc, argv); }
