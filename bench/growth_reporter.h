// A console reporter that also prints, per benchmark family, how its time grows with
// the input size: the exponent k in time ~ size^k between the smallest and largest size,
// from the median of the repetitions at each size.
#ifndef OVK_BENCH_GROWTH_REPORTER_H
#define OVK_BENCH_GROWTH_REPORTER_H

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ovk::bench {

class GrowthReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override;
    void Finalize() override;

private:
    // family name -> size -> seconds per iteration, one entry per repetition
    std::map<std::string, std::map<double, std::vector<double>>> m_times;
};

// Runs the registered benchmarks with the growth reporter, after warmUp (when given):
// a cold process runs its first benchmark slow for whole repetitions.
int RunWithGrowth(int argc, char **argv, const std::function<void()> &warmUp = {});

} // namespace ovk::bench

#endif
