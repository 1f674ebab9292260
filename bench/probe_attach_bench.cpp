// uprobe_attach_task end to end, the way the kernel-event loop hands it a newly seen agent
// executable, on a capture that has started (its cells published, the blocking pool given):
//   first hand-over  a 100 MiB file without TLS (no SSL symbols, no markers), examined in full,
//                    beside a raw read of the same file in the same run (both from the page
//                    cache); goal <= 1.5x the raw read, peak RSS growth < 4 MiB
//   repeated         the same unchanged file handed over again (remembered as TLS-less):
//                    hand-overs/s, goal >= 100,000
// Each round of the first hand-over touches the file's modification time so that it is
// examined afresh. Its own main prints the figures and the goals.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.hpp"
#include "pipeline/tasks.hpp"
#include "ssl_sniff/capture.hpp"
#include "ssl_sniff/discovery.hpp"
#include "support/temp.hpp"

using namespace hv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFileBytes = 100u << 20;
constexpr int kRounds = 7;
constexpr int kRepeats = 200'000;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Peak resident set (VmHWM) in KiB; reset_peak() starts a new peak from the current size.
long peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The whole file through read(2) in 1 MiB chunks, as plain as it gets.
double raw_read_ms(const std::string& path) {
    static std::vector<char> buf(1u << 20);
    const auto t0 = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::exit(1);
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
    if (total != kFileBytes) std::exit(1);
    return ms_since(t0);
}

void touch(const std::string& path, int round) {
    const timespec times[2] = {{1'700'000'000 + round, 0}, {1'700'000'000 + round, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) std::exit(1);
}

}  // namespace

int main() {
    log::set_filter("warn");
    test::TempDir dir("hv-bench-probe-attach");
    const std::string path = (dir.path() / "agent-without-tls").string();
    {
        // Random bytes: neither an ELF file for nm nor any of the markers.
        std::mt19937_64 rng(5);
        std::string bytes(kFileBytes, '\0');
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const std::uint64_t v = rng();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        test::write_file(path, bytes);
    }

    boost::asio::thread_pool pool(2);
    auto binaries = std::make_shared<ssl_sniff::AttachedBinaries>();
    if (!ssl_sniff::process_capture().publish(nullptr, nullptr, binaries, pool.get_executor())) return 1;
    boost::asio::io_context io;
    auto hand_over = [&io, &path] {
        auto done = boost::asio::co_spawn(io, pipeline::uprobe_attach_task(path), boost::asio::use_future);
        io.restart();
        io.run();
        done.get();
    };

    (void)raw_read_ms(path);  // the page cache holds the file for both from here on
    std::vector<double> raw, first;
    long rss_growth_kib = 0;
    for (int round = 0; round < kRounds; ++round) {
        raw.push_back(raw_read_ms(path));
        touch(path, round);
        const long before = (reset_peak(), peak_rss_kib());
        const auto t0 = Clock::now();
        hand_over();
        first.push_back(ms_since(t0));
        rss_growth_kib = std::max(rss_growth_kib, peak_rss_kib() - before);
    }
    {
        std::lock_guard lock(binaries->mu);
        if (!binaries->paths.empty()) return 1;  // nothing may be attached for this file
    }

    // Repeated hand-overs from one task, as the kernel-event loop makes them.
    auto repeat = [&path]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < kRepeats; ++i) co_await pipeline::uprobe_attach_task(path);
    };
    const auto t0 = Clock::now();
    auto repeated = boost::asio::co_spawn(io, repeat(), boost::asio::use_future);
    io.restart();
    io.run();
    repeated.get();
    const double repeat_s = ms_since(t0) / 1000.0;
    const double per_s = kRepeats / repeat_s;

    // The two tests alone on the same file: nm's own run, and the marker scan.
    std::vector<double> nm_alone, markers_alone;
    for (int round = 0; round < kRounds; ++round) {
        auto t = Clock::now();
        if (ssl_sniff::find_ssl_symbols_in_binary(path)) return 1;
        nm_alone.push_back(ms_since(t));
        t = Clock::now();
        if (ssl_sniff::binary_embeds_ssl(path)) return 1;
        markers_alone.push_back(ms_since(t));
    }

    const double raw_ms = median(raw), first_ms = median(first);
    std::printf("raw read, 100 MiB                 median %.2f ms\n", raw_ms);
    std::printf("first hand-over, 100 MiB          median %.2f ms  (%.2fx the raw read; goal <= 1.5x: %s)\n",
                first_ms, first_ms / raw_ms, first_ms <= 1.5 * raw_ms ? "met" : "missed");
    std::printf("  nm -D alone (external program)  median %.2f ms\n", median(nm_alone));
    std::printf("  marker scan alone               median %.2f ms  (%.2fx the raw read)\n", median(markers_alone),
                median(markers_alone) / raw_ms);
    std::printf("  peak RSS growth                 %.2f MiB  (goal < 4 MiB: %s)\n", rss_growth_kib / 1024.0,
                rss_growth_kib < 4 * 1024 ? "met" : "missed");
    std::printf("repeated hand-overs               %.0f /s  (goal >= 100,000/s: %s)\n", per_s,
                per_s >= 100'000 ? "met" : "missed");
    pool.join();
    return 0;
}
