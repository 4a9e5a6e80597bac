// A console reporter that also prints, per benchmark family, how its time grows with
// the input size: the exponent k in time ~ size^k between the smallest and largest size.
#ifndef OVK_BENCH_GROWTH_REPORTER_H
#define OVK_BENCH_GROWTH_REPORTER_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>

namespace ovk::bench {

class GrowthReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override;
    void Finalize() override;

private:
    // family name -> size -> seconds per iteration
    std::map<std::string, std::map<double, double>> m_times;
};

// Runs the registered benchmarks with the growth reporter.
int RunWithGrowth(int argc, char **argv);

} // namespace ovk::bench

#endif
