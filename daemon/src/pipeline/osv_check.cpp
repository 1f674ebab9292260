#include "pipeline/osv_check.hpp"

#include <utility>

#include "common/json.hpp"
#include "common/log.hpp"
#include "pipeline/threats.hpp"
#include "scanner/osv/check.hpp"

namespace hv::pipeline {

namespace {

// Some(9.8) / None, the form of the other optional values of the OSV log lines.
std::string debug_cvss(const std::optional<float>& score) {
    return score ? "Some(" + json::format_f32(*score) + ")" : std::string("None");
}

}  // namespace

async::Task<void> osv_check_task(scanner::osv::PackageInstall package, std::string event_id,
                                 std::shared_ptr<ipc::IpcServer> ipc, std::shared_ptr<siem::SiemForwarder> siem,
                                 std::shared_ptr<audit::AuditLog> audit) {
    auto result = co_await scanner::osv::check_package(std::move(package));
    if (!result || result->vulns.empty()) co_return;

    VulnerablePackage threat;
    threat.package = result->package.name;
    threat.version = result->package.version;
    threat.ecosystem = std::string(scanner::osv::osv_name(result->package.ecosystem));
    threat.vuln_count = result->vulns.size();
    threat.cve_ids = scanner::osv::collect_cve_ids(result->vulns);
    threat.highest_cvss = result->highest_severity();
    threat.summary = result->summary();
    threat.event_id = std::move(event_id);

    log::warn(kOsvVulnerableInstall, {{"package", threat.package},
                                      {"vulns", threat.vuln_count},
                                      {"cvss", debug_cvss(threat.highest_cvss)}});

    ThreatSinks sinks;
    sinks.ipc = std::move(ipc);
    sinks.siem = std::move(siem);
    sinks.audit = std::move(audit);
    // Started by the kernel-event loop: its entry takes the loop's held path.
    sinks.held_audit = true;
    co_await send_vulnerable_package(std::move(sinks), std::move(threat));
}

}  // namespace hv::pipeline
