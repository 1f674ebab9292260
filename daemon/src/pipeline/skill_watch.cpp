#include "pipeline/skill_watch.hpp"

#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "pipeline/tasks.hpp"
#include "pipeline/threats.hpp"
#include "scanner/model_armor.hpp"
#include "scanner/scanner.hpp"
#include "scanner/supply_chain.hpp"
#include "scanner/watcher/watcher.hpp"

namespace hv::pipeline {

namespace {

constexpr std::size_t kSkillWatchQueueCapacity = 64;

std::string_view status_debug_name(scanner::VerificationStatus status) {
    switch (status) {
        case scanner::VerificationStatus::Verified: return "Verified";
        case scanner::VerificationStatus::Unverified: return "Unverified";
        case scanner::VerificationStatus::Malicious: return "Malicious";
        case scanner::VerificationStatus::Quarantined: return "Quarantined";
        case scanner::VerificationStatus::Pending: break;
    }
    return "Pending";
}

// INJECTION_DETECTED and JAILBREAK count as high; UNSAFE, SAFE and ERROR do not.
bool names_an_attack(const scanner::ModelArmorReport& report) {
    for (const auto& f : report.findings)
        if (f.verdict == scanner::InjectionVerdict::InjectionDetected || f.verdict == scanner::InjectionVerdict::Jailbreak)
            return true;
    return false;
}

async::Task<Result<scanner::ScanReport>> supply_chain_scan(std::filesystem::path path,
                                                           std::optional<async::Executor> blocking) {
    if (!blocking) co_return scanner::supply_chain::scan_file(path);
    // Named before the co_await: see async::run_blocking.
    auto work = [p = std::move(path)] { return scanner::supply_chain::scan_file(p); };
    co_return co_await async::run_blocking(*blocking, std::move(work));
}

}  // namespace

SkillPathSteps daemon_skill_steps(SkillPathSteps steps, std::shared_ptr<ipc::IpcServer> ipc,
                                  std::shared_ptr<siem::SiemForwarder> siem,
                                  std::optional<config::ModelArmorConfig> model_armor,
                                  std::optional<async::Executor> blocking) {
    if (!steps.scan_file)
        steps.scan_file = [blocking](std::filesystem::path p) { return supply_chain_scan(std::move(p), blocking); };
    if (!steps.scan_injection) {
        // With a configuration the remote stage uses the token slot the skill scans share (the
        // user's sign-in credential, when there is one). Start-up shares that slot only after
        // this task has started, so the client is made on the first path that finds it set.
        auto client = std::make_shared<std::shared_ptr<scanner::ModelArmorClient>>();
        steps.scan_injection = [model_armor, client, blocking](std::filesystem::path p) {
            if (model_armor && !*client) {
                if (auto shared = scanner::skill_scan_ma())
                    *client = scanner::ModelArmorClient::with_auth_token(*model_armor, shared->token);
            }
            std::shared_ptr<scanner::ModelArmorClient> now =
                *client ? *client : (model_armor ? scanner::ModelArmorClient::create(*model_armor) : nullptr);
            return scanner::scan_file_for_injection_with_client(std::move(p), std::move(now), blocking);
        };
    }
    ThreatSinks sinks;
    sinks.ipc = std::move(ipc);
    sinks.siem = std::move(siem);
    if (!steps.report_supply_chain)
        steps.report_supply_chain = [sinks](const scanner::ScanReport& r) { send_skill_supply_chain(sinks, r); };
    if (!steps.report_injection)
        steps.report_injection = [sinks](const scanner::ModelArmorReport& r) { send_skill_injection(sinks, r); };
    return steps;
}

async::Task<void> handle_skill_path(std::filesystem::path path, const SkillPathSteps& steps,
                                    scanner::VerifiedRegistry& registry) {
    const std::string shown = path.string();
    log::debug(kNewFileDetected, {{"path", shown}});

    Result<scanner::ScanReport> scanned = co_await steps.scan_file(path);
    if (!scanned) co_return;  // a directory, a removed or unreadable file: nothing to report
    const scanner::ScanReport& report = *scanned;

    if (report.risk_level >= scanner::RiskLevel::Medium) {
        log::warn(kSupplyChainRisk, {{"path", shown},
                                     {"risk", scanner::display_name(report.risk_level)},
                                     {"findings", report.findings.size()}});
        steps.report_supply_chain(report);
    }

    const scanner::ModelArmorReport injection = co_await steps.scan_injection(path);
    if (!injection.clean) {
        log::warn(kSkillInjection,
                  {{"path", shown}, {"findings", injection.findings.size()}, {"high", names_an_attack(injection)}});
        steps.report_injection(injection);
    }

    const scanner::RegistryEntry entry = registry.ingest_scan(path, report, !injection.clean);
    log::warn(kPackageRegistered, {{"id", entry.id},
                                   {"status", status_debug_name(entry.status)},
                                   {"risk", scanner::display_name(entry.risk_level)}});
}

async::Task<void> skill_install_watcher_task(std::shared_ptr<ipc::IpcServer> ipc, std::shared_ptr<siem::SiemForwarder> siem,
                                             std::shared_ptr<scanner::VerifiedRegistry> registry,
                                             std::optional<config::ModelArmorConfig> model_armor,
                                             std::optional<async::Executor> blocking) {
    auto started = scanner::watcher::start(co_await boost::asio::this_coro::executor, kSkillWatchQueueCapacity);
    if (!started) {
        log::warn(kSkillWatcherFailed, {{"err", started.error()}});
        co_return;
    }
    // Watching lasts exactly as long as this handle: until the queue is closed and drained.
    std::unique_ptr<scanner::watcher::Watcher> watcher = std::move(started->watcher);
    async::Receiver<std::filesystem::path> paths = std::move(started->paths);
    log::info(kSkillWatcherActive);

    const SkillPathSteps steps =
        daemon_skill_steps({}, std::move(ipc), std::move(siem), std::move(model_armor), std::move(blocking));
    // Not `while (auto path = co_await ...)`: g++ 12 destroys such a condition variable twice when
    // the frame is destroyed while suspended in it (at shutdown).
    for (;;) {
        std::optional<std::filesystem::path> path = co_await paths.receive();
        if (!path) break;
        co_await handle_skill_path(std::move(*path), steps, *registry);
    }
}

}  // namespace hv::pipeline
