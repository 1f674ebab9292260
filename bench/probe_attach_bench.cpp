// uprobe_attach_task end to end, the way the kernel-event loop hands it a newly seen agent
// executable, on a capture that has started (its cells published, the blocking pool given):
//   first hand-over  a 100 MiB file without TLS (no SSL symbols, no markers), examined as far as
//                    an examination reads (64 MiB of it), beside a raw read of the whole file in
//                    the same run (both from the page cache); goal <= 1.5x the raw read, peak RSS
//                    growth < 4 MiB
//   repeated         the same unchanged file handed over again (remembered as TLS-less):
//                    hand-overs/s, goal >= 100,000
// The file handed over is what the loop hands over, /proc/PID/exe of an agent: an ELF
// executable (a small program grown to 100 MiB by a section of random bytes). The same figures
// for 100 MiB of random bytes, no ELF file, follow as a second block: there "nm" does not
// recognise the file and reads all of it. Beside the marker scan, the scan it replaced (each of
// the three markers searched for on its own in every 1 MiB window) on the same file.
// Each round of the first hand-over touches the file's modification time so that it is
// examined afresh. Beside the medians: the fastest round of each (a loaded machine stretches the
// medians), the first hand-over's time-line (on the pool, nm spawned, scan done, nm's exit seen,
// answer), and what starting a process costs here on its own (nm --version, /bin/true), against
// which the 1.5x goal is to be read: the hand-over waits for nm's exit. Each block is one run of
// the report (its time the first hand-over's median, its other figures counters); the goals are
// also printed, to standard error. A last block hands over an 8 GiB sparse agent executable and
// an 8 GiB sparse file that is no ELF file, once each, beside the former whole-file scan of each.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "common/log.hpp"
#include "pipeline/tasks.hpp"
#include "ssl_sniff/capture.hpp"
#include "report.hpp"
#include "ssl_sniff/discovery.hpp"
#include "support/temp.hpp"

extern char** environ;

using namespace hv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFileBytes = 100u << 20;
constexpr int kRounds = 11;
constexpr int kRepeats = 200'000;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The whole file through read(2) in 1 MiB chunks, as plain as it gets.
double raw_read_ms(const std::string& path, std::size_t expected) {
    static std::vector<char> buf(1u << 20);
    const auto t0 = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::exit(1);
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
    if (total != expected) std::exit(1);
    return ms_since(t0);
}

// The marker scan as it was: 1 MiB reads keeping 15 bytes, each window searched once per marker.
bool former_marker_scan(const std::string& path) {
    static constexpr std::string_view markers[] = {"SSL_write", "BoringSSLError", "OPENSSL_internal"};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::exit(1);
    std::vector<char> window(15 + (1u << 20));
    std::size_t kept = 0;
    bool found = false;
    for (ssize_t n; !found && (n = ::read(fd, window.data() + kept, 1u << 20)) > 0;) {
        const std::size_t filled = kept + static_cast<std::size_t>(n);
        for (auto m : markers)
            if (::memmem(window.data(), filled, m.data(), m.size()) != nullptr) found = true;
        kept = std::min<std::size_t>(filled, 15);
        std::memmove(window.data(), window.data() + filled - kept, kept);
    }
    ::close(fd);
    return found;
}

void touch(const std::string& path, int round) {
    const timespec times[2] = {{1'700'000'000 + round, 0}, {1'700'000'000 + round, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) std::exit(1);
}

std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(bytes.data() + i, &v, 8);
    }
    return bytes;
}

std::size_t file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) std::exit(1);
    return static_cast<std::size_t>(st.st_size);
}

// Spawns `program` with argv, standard output and error to /dev/null, and waits for it: the cost
// of starting a program and seeing it exit.
double spawn_and_wait_ms(const char* program, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto t0 = Clock::now();
    pid_t pid = -1;
    if (::posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ) != 0) std::exit(1);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    const double ms = ms_since(t0);
    posix_spawn_file_actions_destroy(&actions);
    return ms;
}

// Milliseconds from `t0` to `t`, for the time-line.
double at_ms(Clock::time_point t0, Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - t0).count(); }

struct Figures {
    double raw_ms = 0, first_ms = 0, nm_ms = 0, nm_small_ms = 0, markers_ms = 0, former_ms = 0;
    double nm_version_ms = 0, true_ms = 0;
    // The fastest round of each (a loaded machine stretches the medians).
    double raw_min = 0, first_min = 0, nm_min = 0, nm_version_min = 0, markers_min = 0;
    // The first hand-over's time-line, from its start (medians): the examination starts on the
    // pool, nm's spawn returns, the scan ends, nm's exit is seen, the examination ends.
    double at_begin = 0, at_nm_started = 0, at_scan_done = 0, at_nm_done = 0, at_end = 0;
    long rss_growth_kib = 0;
};

template <typename HandOver>
Figures measure(const std::string& path, HandOver&& hand_over, int touch_base) {
    std::vector<double> nm_small;
    const std::size_t size = file_size(path);
    (void)raw_read_ms(path, size);  // the page cache holds the file for both from here on
    std::vector<double> raw, first, nm_alone, markers_alone, former, nm_version, true_run;
    std::vector<double> begin, nm_started, scan_done, nm_done, end;
    Figures f;
    for (int round = 0; round < kRounds; ++round) {
        raw.push_back(raw_read_ms(path, size));
        touch(path, touch_base + round);
        const long before = (bench::reset_peak_rss(), bench::self_status_kib("VmHWM"));
        const auto t0 = Clock::now();
        hand_over(path);
        first.push_back(ms_since(t0));
        f.rss_growth_kib = std::max(f.rss_growth_kib, bench::self_status_kib("VmHWM") - before);
        const auto times = ssl_sniff::last_examine_times();
        if (times.begin < t0) std::exit(1);  // the file was not examined
        begin.push_back(at_ms(t0, times.begin));
        nm_started.push_back(at_ms(t0, times.nm_started));
        scan_done.push_back(at_ms(t0, times.scan_done));
        nm_done.push_back(at_ms(t0, times.nm_done));
        end.push_back(at_ms(t0, times.end));
    }
    f.at_begin = median(begin);
    f.at_nm_started = median(nm_started);
    f.at_scan_done = median(scan_done);
    f.at_nm_done = median(nm_done);
    f.at_end = median(end);
    // The two tests alone on the same file: nm's own run, and the marker scan; and the former scan.
    for (int round = 0; round < kRounds; ++round) {
        auto t = Clock::now();
        if (ssl_sniff::find_ssl_symbols_in_binary(path)) std::exit(1);
        nm_alone.push_back(ms_since(t));
        t = Clock::now();
        if (ssl_sniff::binary_embeds_ssl(path)) std::exit(1);
        markers_alone.push_back(ms_since(t));
        t = Clock::now();
        if (former_marker_scan(path)) std::exit(1);
        former.push_back(ms_since(t));
        // nm's own start-up: the same run on the few KiB the agent was grown from.
        t = Clock::now();
        if (ssl_sniff::find_ssl_symbols_in_binary(HV_BENCH_PLAIN_AGENT)) std::exit(1);
        nm_small.push_back(ms_since(t));
        // Process start alone: nm printing its version (no file read; argv[0] as the TLS test
        // gives it), and a trivial program.
        nm_version.push_back(spawn_and_wait_ms("/usr/bin/nm", {"/dev/null/nm", "--version"}));
        true_run.push_back(spawn_and_wait_ms("/bin/true", {"true"}));
    }
    f.nm_version_ms = median(nm_version);
    f.true_ms = median(true_run);
    f.nm_small_ms = median(nm_small);
    f.raw_ms = median(raw);
    f.first_ms = median(first);
    f.nm_ms = median(nm_alone);
    f.markers_ms = median(markers_alone);
    f.former_ms = median(former);
    f.raw_min = fastest(raw);
    f.first_min = fastest(first);
    f.nm_min = fastest(nm_alone);
    f.nm_version_min = fastest(nm_version);
    f.markers_min = fastest(markers_alone);
    return f;
}

// Prints one block of figures (to standard error) and answers them for the report.
bench::Figures print(const char* title, const Figures& f) {
    std::fprintf(stderr, "%s\n", title);
    std::fprintf(stderr, "  raw read                        median %.2f ms, fastest %.2f\n", f.raw_ms, f.raw_min);
    std::fprintf(stderr, "  first hand-over                 median %.2f ms  (%.2fx the raw read; goal <= 1.5x: %s), fastest %.2f "
                         "(%.2fx the fastest read)\n",
                         f.first_ms, f.first_ms / f.raw_ms, f.first_ms <= 1.5 * f.raw_ms ? "met" : "missed", f.first_min,
                         f.first_min / f.raw_min);
    std::fprintf(stderr, "    nm -D alone (external program) median %.2f ms, fastest %.2f (%.2fx the fastest read)\n", f.nm_ms,
                         f.nm_min, f.nm_min / f.raw_min);
    std::fprintf(stderr, "    nm -D of the 6 KiB program     median %.2f ms  (nm's own start-up)\n", f.nm_small_ms);
    std::fprintf(stderr, "    nm --version, spawned, waited  median %.2f ms  (%.2fx the raw read), fastest %.2f (%.2fx)\n",
                         f.nm_version_ms, f.nm_version_ms / f.raw_ms, f.nm_version_min, f.nm_version_min / f.raw_min);
    std::fprintf(stderr, "    /bin/true, spawned, waited     median %.2f ms  (process start alone)\n", f.true_ms);
    std::fprintf(stderr, "    marker scan alone              median %.2f ms  (%.2fx the raw read), fastest %.2f (%.2fx)\n",
                         f.markers_ms, f.markers_ms / f.raw_ms, f.markers_min, f.markers_min / f.raw_min);
    std::fprintf(stderr, "    former scan (3 searches/read)  median %.2f ms  (%.2fx the raw read)\n", f.former_ms,
                         f.former_ms / f.raw_ms);
    std::fprintf(stderr, "    time-line of the first hand-over (ms from its start, medians): on the pool %.2f, nm spawned "
                         "%.2f, scan done %.2f, nm exit seen %.2f, examination done %.2f, answer %.2f\n",
                         f.at_begin, f.at_nm_started, f.at_scan_done, f.at_nm_done, f.at_end, f.first_ms);
    std::fprintf(stderr, "    peak RSS growth                %.2f MiB  (goal < 4 MiB: %s)\n", f.rss_growth_kib / 1024.0,
                         f.rss_growth_kib < 4 * 1024 ? "met" : "missed");
    return {f.first_ms,
            {{"raw_read_ms", f.raw_ms},
             {"first_over_raw_read", f.first_ms / f.raw_ms},
             {"first_fastest_ms", f.first_min},
             {"raw_read_fastest_ms", f.raw_min},
             {"nm_ms", f.nm_ms},
             {"nm_small_ms", f.nm_small_ms},
             {"nm_version_ms", f.nm_version_ms},
             {"true_ms", f.true_ms},
             {"markers_ms", f.markers_ms},
             {"former_scan_ms", f.former_ms},
             {"peak_rss_growth_kib", static_cast<double>(f.rss_growth_kib)},
             {"goal_met", f.first_ms <= 1.5 * f.raw_ms && f.rss_growth_kib < 4 * 1024 ? 1.0 : 0.0}}};
}

}  // namespace

int main(int argc, char** argv) {
    log::set_filter("warn");
    test::TempDir dir("hv-bench-probe-attach");
    // The agent: the small program with 100 MiB of random bytes added as a section (no symbols
    // nor markers of TLS), so nm reads it as the ELF executable it is.
    const std::string payload = (dir.path() / "payload").string();
    const std::string elf = (dir.path() / "agent-without-tls").string();
    test::write_file(payload, random_bytes(kFileBytes, 7));
    const std::string objcopy = std::string("objcopy --add-section .hv_payload='") + payload + "' '" +
                                HV_BENCH_PLAIN_AGENT + "' '" + elf + "'";
    if (std::system(objcopy.c_str()) != 0) {
        std::fprintf(stderr, "objcopy failed\n");
        return 1;
    }
    std::filesystem::remove(payload);
    // Random bytes: neither an ELF file for nm nor any of the markers.
    const std::string raw_file = (dir.path() / "random-bytes").string();
    test::write_file(raw_file, random_bytes(kFileBytes, 5));

    boost::asio::thread_pool pool(2);
    auto binaries = std::make_shared<ssl_sniff::AttachedBinaries>();
    if (!ssl_sniff::process_capture().publish(nullptr, nullptr, binaries, pool.get_executor())) return 1;
    boost::asio::io_context io;
    auto hand_over = [&io](const std::string& path) {
        auto done = boost::asio::co_spawn(io, pipeline::uprobe_attach_task(path), boost::asio::use_future);
        io.restart();
        io.run();
        done.get();
    };

    // Nothing may be attached for these files.
    auto none_attached = [&binaries] {
        std::lock_guard lock(binaries->mu);
        if (!binaries->paths.empty()) std::exit(1);
    };
    bench::register_figures("BM_FirstHandOver_ElfWithoutTls", [&] {
        const Figures on_elf = measure(elf, hand_over, 0);
        none_attached();
        return print("100 MiB agent executable (ELF, no TLS) - the representative case", on_elf);
    });
    bench::register_figures("BM_FirstHandOver_RandomBytes", [&] {
        const Figures on_random = measure(raw_file, hand_over, 100);
        none_attached();
        return print("100 MiB of random bytes (no ELF file)", on_random);
    });
    // Repeated hand-overs from one task, as the kernel-event loop makes them.
    bench::register_figures("BM_RepeatedHandOver", [&] {
        auto repeat = [&elf]() -> boost::asio::awaitable<void> {
            for (int i = 0; i < kRepeats; ++i) co_await pipeline::uprobe_attach_task(elf);
        };
        const auto t0 = Clock::now();
        auto repeated = boost::asio::co_spawn(io, repeat(), boost::asio::use_future);
        io.restart();
        io.run();
        repeated.get();
        const double repeat_ms = ms_since(t0);
        const double per_s = kRepeats / (repeat_ms / 1000.0);
        std::fprintf(stderr, "repeated hand-overs               %.0f /s  (goal >= 100,000/s: %s)\n", per_s,
                     per_s >= 100'000 ? "met" : "missed");
        return bench::Figures{repeat_ms / kRepeats, {{"hand_overs_per_s", per_s}, {"goal_met", per_s >= 100'000 ? 1.0 : 0.0}}};
    });
    // An agent executable of 8 GiB that stores almost nothing (the small program, then a hole), and
    // the same size of a file that is no ELF file: one hand-over of each, beside the former
    // whole-file scan of the same file (what an examination read before it kept to the ELF's own
    // extent and 64 MiB).
    bench::register_figures("BM_FirstHandOver_Sparse8GiB", [&] {
        constexpr off_t kSparse = off_t{8} << 30;
        const std::string sparse_elf = (dir.path() / "agent-sparse").string();
        const std::string sparse_plain = (dir.path() / "sparse-plain").string();
        std::filesystem::copy_file(HV_BENCH_PLAIN_AGENT, sparse_elf);
        test::write_file(sparse_plain, "not an executable");
        for (const auto& p : {sparse_elf, sparse_plain})
            if (::truncate(p.c_str(), kSparse) != 0) std::exit(1);
        auto once = [&](const std::string& path, double& first, double& former) {
            auto t = Clock::now();
            hand_over(path);
            first = ms_since(t);
            t = Clock::now();
            if (former_marker_scan(path)) std::exit(1);
            former = ms_since(t);
        };
        double elf_first = 0, elf_former = 0, plain_first = 0, plain_former = 0;
        once(sparse_elf, elf_first, elf_former);
        once(sparse_plain, plain_first, plain_former);
        none_attached();
        std::fprintf(stderr,
                     "8 GiB sparse agent (ELF)          hand-over %.1f ms   former whole-file scan %.1f ms\n"
                     "8 GiB sparse file (no ELF)        hand-over %.1f ms   former whole-file scan %.1f ms\n",
                     elf_first, elf_former, plain_first, plain_former);
        return bench::Figures{elf_first,
                              {{"former_scan_ms", elf_former},
                               {"no_elf_hand_over_ms", plain_first},
                               {"no_elf_former_scan_ms", plain_former}}};
    });
    const int rc = bench::run(argc, argv);
    pool.join();
    return rc;
}
