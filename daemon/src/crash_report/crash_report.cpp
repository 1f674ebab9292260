#include "crash_report/crash_report.hpp"

#include "common/log.hpp"
#include "config/vendor.hpp"

namespace hv::crash_report {

std::shared_ptr<CrashReporter> CrashReporter::with_endpoint(bool enabled, std::optional<std::string> endpoint) {
    std::string url = endpoint ? std::move(*endpoint) : config::vendor::crash_report_url();
    if (enabled && !url.starts_with("https://")) {
        log::error(kEndpointNotHttps, {{"url", url}});
        enabled = false;
    }
    return std::make_shared<CrashReporter>(enabled, std::move(url));
}

void CrashReporter::install_panic_hook(const std::shared_ptr<CrashReporter>& reporter) {
    // Waiting for the crash-report component: no hook is installed and no report is queued.
}

async::Task<void> crash_flush_task(std::shared_ptr<CrashReporter> reporter) {
    // Waiting for the crash-report component: the queue is left untouched.
    co_return;
}

}  // namespace hv::crash_report
