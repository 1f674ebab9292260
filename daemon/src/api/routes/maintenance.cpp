// Crash-report and cloud-sync routes: the queued reports with the reporter's switch, the switch
// itself, and the sync loop's published status.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "api/body.hpp"
#include "api/routes/crash_reports.hpp"
#include "api/routes/health_routes.hpp"
#include "api/routes/support.hpp"
#include "api/state.hpp"
#include "cloud_sync/cloud_sync.hpp"
#include "common/log.hpp"
#include "crash_report/crash_report.hpp"

namespace hv::api::routes {
namespace {

std::vector<crash_report::CrashReport> read_queue(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto reports = queued_crash_reports(fd);
    if (fd >= 0) ::close(fd);
    return reports;
}

}  // namespace

Reply get_crash_reports(const ApiState& state, Request& req) {
    const auto& reporter = state.crash_reporter;
    auto work = [reporter]() -> Response {
        std::vector<crash_report::CrashReport> reports;
        if (reporter) reports = read_queue(reporter->queue_dir());
        std::string body;
        json::Writer w(body);
        w.begin_object();
        w.key("enabled");
        w.boolean(reporter && reporter->enabled());
        w.key("queued");
        w.u64(reports.size());
        w.key("reports");
        w.begin_array();
        for (const auto& r : reports) {
            w.element();
            w.raw(crash_report::compact_text(r));
        }
        w.end_array();
        w.end_object();
        return raw_json(200, std::move(body));
    };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

Reply toggle_crash_reporting(const ApiState& state, Request& req) {
    auto body = co_await read_json_value(req);
    if (!body) co_return std::move(body.error());
    bool on = false;
    if (body->is_object()) {
        auto it = body->find("enabled");
        if (it != body->end() && it->is_boolean()) on = it->get<bool>();
    }
    const auto& reporter = state.crash_reporter;
    if (reporter) reporter->set_enabled(on);
    log::info(on ? kCrashOptedIn : kCrashOptedOut);
    // Reporting switched on in a run that has not uploaded yet: this run's one pass starts now.
    // An endpoint that is not HTTPS gets none (the pass itself refuses it too).
    if (on && reporter && reporter->endpoint().starts_with("https://") && reporter->claim_upload()) {
        auto ex = co_await boost::asio::this_coro::executor;
        async::spawn(ex, crash_report::CrashReporter::send_queued(reporter), "crash_flush_task");
    }
    co_return op_response(200, true, on ? "Crash reporting enabled" : "Crash reporting disabled");
}

Reply get_cloud_sync_status(const ApiState& state, Request& req) {
    if (!state.cloud_sync_status) {
        json::Value v = json::Value::object();
        v["enabled"] = false;
        v["message"] = kCloudSyncNotConfigured;
        co_return json_response(200, v);
    }
    // The loop's write lock is held only for short updates, but it is a blocking lock.
    auto status = state.cloud_sync_status;
    auto work = [status]() -> Response { return raw_json(200, status->to_json()); };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

}  // namespace hv::api::routes
