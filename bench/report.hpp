#pragma once
// What every bench shares for its report. Google Benchmark's report is alone on standard output,
// in the format --benchmark_format asks for (and in a file with --benchmark_out); whatever else
// the bench or the code it drives prints (log lines, summaries, the output of the processes it
// starts) goes to standard error. Linking this file is enough: the split is made before main.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace hv::bench {

// The display reporter for benches that print a summary after their runs: every run goes on to
// the reporter the flags choose, and its real time per iteration and counters are kept.
class KeptRuns : public benchmark::BenchmarkReporter {
public:
    KeptRuns();
    bool ReportContext(const Context& context) override;
    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

    // Real time per iteration in nanoseconds, whatever the display unit; 0 when it did not run.
    double ns(const std::string& name) const;
    // The value of a counter as the last run that had it reported it.
    std::optional<double> counter(const std::string& key) const;

private:
    benchmark::BenchmarkReporter* shown_ = nullptr;
    std::map<std::string, double> ns_;
    std::map<std::string, double> counters_;
};

// Initialize, refuse unknown flags, run what --benchmark_filter selects (through `display`
// when given) and shut down; the exit code for main.
int run(int argc, char** argv, benchmark::BenchmarkReporter* display = nullptr);

// For benches that measure with a loop of their own (latency percentiles of requests beside
// their floor): one run of one iteration whose time is `time_ms` and whose other figures are
// counters.
struct Figures {
    double time_ms = 0;
    std::vector<std::pair<std::string, double>> counters;
};
void register_figures(const std::string& name, std::function<Figures()> measure);

// A figure of this process's /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it is not there.
long self_status_kib(std::string_view field);
// From now on VmHWM is the peak since this call.
void reset_peak_rss();

}  // namespace hv::bench
