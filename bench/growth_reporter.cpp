/*
 * Prints the usual console report and adds how the time of each benchmark family grows with its
 * input size. ReportRuns collects seconds per iteration by family and size while the benchmarks
 * run, and Finalize turns them into one exponent per family. RunWithGrowth ties this into a main
 * function, with an optional warm-up first.
 */
#include "growth_reporter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ovk::bench {
namespace {

// Takes a copy because it sorts. The list must not be empty.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

void GrowthReporter::ReportRuns(const std::vector<Run> &runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
        // Skips aggregates such as means, which would count the same runs twice, and avoids a
        // division by zero.
        if (run.run_type != Run::RT_Iteration || run.iterations == 0)
            continue;
        std::string name = run.benchmark_name();
        std::size_t slash = name.rfind('/');
        if (slash == std::string::npos)
            continue;
        // "BM_X/1000" splits into family "BM_X" and size 1000.
        double size = std::atof(name.c_str() + slash + 1);
        double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
        m_times[name.substr(0, slash)][size].push_back(seconds);
    }
}

void GrowthReporter::Finalize() {
    ConsoleReporter::Finalize();
    for (const auto &[family, bySize] : m_times) {
        if (bySize.size() < 2)
            continue;
        auto first = bySize.begin();
        auto last = std::prev(bySize.end());
        // The slope between the smallest and the largest size on log scales: a thousandfold input
        // taking a thousand times as long gives 1, a million times as long gives 2. Sizes in
        // between have no influence.
        double k = std::log(Median(last->second) / Median(first->second)) /
                   std::log(last->first / first->first);
        std::printf("growth %-40s exponent %.3f (%.0f -> %.0f bytes)\n", family.c_str(), k,
                    first->first, last->first);
    }
}

int RunWithGrowth(int argc, char **argv, const std::function<void()> &warmUp) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (warmUp)
        warmUp();
    GrowthReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace ovk::bench
