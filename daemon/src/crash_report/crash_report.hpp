#pragma once
// The opt-in crash reporter.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "common/async.hpp"

namespace hv::crash_report {

inline constexpr std::string_view kEndpointNotHttps = "Crash report endpoint must be HTTPS — disabling crash reporting";

class CrashReporter {
public:
    // An unset endpoint becomes the vendor's crash endpoint. An enabled reporter whose endpoint
    // is not HTTPS logs ERROR (field `url`) and is disabled.
    static std::shared_ptr<CrashReporter> with_endpoint(bool enabled, std::optional<std::string> endpoint);

    // Chains the process-wide panic hook that queues each crash as a report.
    static void install_panic_hook(const std::shared_ptr<CrashReporter>& reporter);

    bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
    // Switches reporting on or off for this run (the opt-in route).
    void set_enabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
    const std::string& endpoint() const { return endpoint_; }

    CrashReporter(bool enabled, std::string endpoint) : enabled_(enabled), endpoint_(std::move(endpoint)) {}

private:
    std::atomic<bool> enabled_;
    const std::string endpoint_;
};

// One pass over the queued reports: upload each, delete it on a 2xx answer.
async::Task<void> crash_flush_task(std::shared_ptr<CrashReporter> reporter);

}  // namespace hv::crash_report
