#include "report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <streambuf>
#include <string_view>

namespace hv::bench {
namespace {

// An output buffer over a file descriptor.
class FdBuf : public std::streambuf {
public:
    explicit FdBuf(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }

protected:
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    bool drain() {
        const char* p = pbase();
        while (p < pptr()) {
            const ssize_t n = ::write(fd_, p, static_cast<size_t>(pptr() - p));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
        }
        setp(buf_, buf_ + sizeof buf_);
        return true;
    }
    int fd_;
    char buf_[8192];
};

int report_fd = -1;

// Standard output becomes standard error for everything but std::cout, which keeps writing to
// the original standard output, where Google Benchmark's reporters print.
bool split_output() {
    std::fflush(stdout);
    report_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (report_fd < 0 || ::dup2(2, 1) < 0) return false;
    static FdBuf buf(report_fd);
    std::cout.rdbuf(&buf);
    return true;
}

const bool split = split_output();

}  // namespace

KeptRuns::KeptRuns() = default;

bool KeptRuns::ReportContext(const Context& context) {
    // Made here, after the flags were read.
    shown_ = benchmark::CreateDefaultDisplayReporter();
    shown_->SetOutputStream(&GetOutputStream());
    shown_->SetErrorStream(&GetErrorStream());
    return shown_->ReportContext(context);
}

void KeptRuns::ReportRuns(const std::vector<Run>& runs) {
    shown_->ReportRuns(runs);
    for (const auto& r : runs) {
        if (r.iterations == 0) continue;
        ns_[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
        for (const auto& [k, v] : r.counters) counters_[k] = v.value;
    }
}

void KeptRuns::Finalize() { shown_->Finalize(); }

double KeptRuns::ns(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0.0 : it->second;
}

std::optional<double> KeptRuns::counter(const std::string& key) const {
    auto it = counters_.find(key);
    if (it == counters_.end()) return std::nullopt;
    return it->second;
}

int run(int argc, char** argv, benchmark::BenchmarkReporter* display) {
    if (!split) std::fprintf(stderr, "bench: standard output could not be kept for the report\n");
    // Colours only when the report goes to a terminal (the library looks at standard error now).
    std::vector<char*> args(argv, argv + argc);
    bool colour_given = false;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).starts_with("--benchmark_color")) colour_given = true;
    static char no_colour[] = "--benchmark_color=false";
    if (!colour_given && report_fd >= 0 && !::isatty(report_fd)) args.push_back(no_colour);
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    if (display)
        benchmark::RunSpecifiedBenchmarks(display);
    else
        benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::cout.flush();
    return 0;
}

void register_figures(const std::string& name, std::function<Figures()> measure) {
    benchmark::RegisterBenchmark(name.c_str(), [measure = std::move(measure)](benchmark::State& state) {
        Figures f;
        for (auto _ : state) {
            f = measure();
            state.SetIterationTime(f.time_ms / 1e3);
        }
        for (const auto& [k, v] : f.counters) state.counters[k] = v;
    })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

long self_status_kib(std::string_view field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':')
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace hv::bench
