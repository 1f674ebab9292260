#pragma once
// The opt-in crash reporter: a process-wide hook that queues a scrubbed report of each panic
// (an exception that ends the process or escapes a task, a fatal signal), and one upload pass
// per start that sends the queued reports to an HTTPS endpoint.
//
// The hook is installed at every start; it writes only while the reporter is enabled, so the
// opt-in route switches capture on and off for this run.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/async.hpp"
#include "common/error.hpp"

namespace hv::crash_report {

inline constexpr std::string_view kEndpointNotHttps = "Crash report endpoint must be HTTPS — disabling crash reporting";
inline constexpr std::string_view kDisabledByConfig = "Crash reporting disabled (opt-in via config)";
inline constexpr std::string_view kQueueDirFailed = "Failed to create crash report queue dir";
inline constexpr std::string_view kHookInstalled = "Crash reporting enabled — panic hook installed";
inline constexpr std::string_view kSendFailed = "Failed to send crash report";
inline constexpr std::string_view kNonSuccess = "Crash report endpoint returned non-success";
inline constexpr std::string_view kFlushFailed = "Crash report flush failed (will retry later)";
inline constexpr std::string_view kClientFailed = "Failed to build HTTP client";

class CrashReporter {
public:
    struct Options {
        // Trusted authorities for the upload; none: SSL_CERT_FILE, else the system store.
        std::optional<std::filesystem::path> ca_file;
        std::chrono::milliseconds post_timeout{15'000};
        // Where the upload pass reads and deletes queue files; none: inline.
        std::optional<async::Executor> blocking;
    };

    // An unset endpoint becomes the vendor's crash endpoint. An enabled reporter whose endpoint
    // is not HTTPS logs ERROR (field `url`) and is disabled.
    static std::shared_ptr<CrashReporter> with_endpoint(bool enabled, std::optional<std::string> endpoint);
    static std::shared_ptr<CrashReporter> with_endpoint(bool enabled, std::optional<std::string> endpoint,
                                                        Options options);

    // Installs the process-wide hook (terminate handler, task panic hook, fatal signals) once.
    // Logs nothing when the configuration left reporting off.
    static void install_panic_hook(const std::shared_ptr<CrashReporter>& reporter);

    // Runs the upload pass and logs its failure at DEBUG.
    static async::Task<void> send_queued(std::shared_ptr<CrashReporter> reporter);
    // The upload pass: at most 50 queue entries, one POST each; a 2xx reply deletes the file, a
    // file that is no report is deleted unsent, the first transport failure ends the pass.
    async::Task<Result<void>> flush_queue();

    bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
    // Switches reporting on or off for this run (the opt-in route).
    void set_enabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
    // Takes this process's one upload pass: true for the first caller only (the start-up task,
    // or the opt-in route when reporting was off at start-up).
    bool claim_upload() { return !upload_claimed_.exchange(true); }
    // Whether the configuration asked for reporting (before the endpoint check).
    bool requested() const { return requested_; }
    const std::string& endpoint() const { return endpoint_; }
    // "/var/lib/halvorin/crash-reports" as root, else "halvorin-crash-reports" in the temporary
    // directory. Made by install_panic_hook.
    const std::filesystem::path& queue_dir() const { return queue_dir_; }
    const Options& options() const { return options_; }

    // Chooses the queue directory by effective uid; creates nothing.
    CrashReporter(bool enabled, std::string endpoint);
    CrashReporter(bool enabled, std::string endpoint, Options options);

private:
    std::atomic<bool> enabled_;
    std::atomic<bool> upload_claimed_{false};
    bool requested_;
    const std::string endpoint_;
    const std::filesystem::path queue_dir_;
    const Options options_;
};

// The start-up task: one upload pass.
async::Task<void> crash_flush_task(std::shared_ptr<CrashReporter> reporter);

}  // namespace hv::crash_report
