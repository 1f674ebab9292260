#include "pipeline/skill_watch.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/log.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "fscache/fscache.hpp"
#include "pipeline/tasks.hpp"
#include "pipeline/threats.hpp"
#include "scanner/model_armor.hpp"
#include "scanner/safe_open.hpp"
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

// What the supply-chain step read of the path it was given, for the injection step of the same
// path: every pass of one path reads the one descriptor the first step opened.
struct ReadFile {
    std::filesystem::path path;
    std::string scanned_at;           // when the injection scan of it began
    std::optional<std::string> text;  // none: unreadable or too large (the injection scan is clean)
};

struct ReadOutcome {
    Result<scanner::ScanReport> report;
    ReadFile read;
};

// Opens the queued path once (under the home that holds it: a link only at a skill location and
// only to its owner's files; below that none), then scans what it read.
ReadOutcome read_and_check(const std::filesystem::path& path) {
    ReadOutcome out{fail("not read"), {path, time::format_offset(time::now()), std::nullopt}};
    auto fd = scanner::safe_open::open_scanned(path, scanner::safe_open::Want::Any);
    if (!fd) {
        out.report = fail(std::move(fd.error()));
        return out;
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) {
        out.report = fail(Error::os(errno));
        return out;
    }
    const std::string shown = utf8::sanitize(path.native());
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > scanner::supply_chain::kMaxFileBytes) {
        out.report = scanner::supply_chain::oversize_report(shown, static_cast<std::uint64_t>(st.st_size));
        return out;
    }
    auto bytes = fscache::read(fd->get(), scanner::supply_chain::kMaxFileBytes);
    if (!bytes) {
        out.report = fail(std::move(bytes.error()));
        return out;
    }
    out.report = scanner::supply_chain::scan_bytes(shown, *bytes);
    out.read.text = utf8::is_valid(*bytes) ? std::move(*bytes) : utf8::sanitize(*bytes);
    return out;
}

async::Task<ReadOutcome> read_and_check_on(std::filesystem::path path, std::optional<async::Executor> blocking) {
    if (!blocking) co_return read_and_check(path);
    // Named before the co_await: see async::run_blocking.
    auto work = [p = std::move(path)] { return read_and_check(p); };
    co_return co_await async::run_blocking(*blocking, std::move(work));
}

}  // namespace

SkillPathSteps daemon_skill_steps(SkillPathSteps steps, std::shared_ptr<ipc::IpcServer> ipc,
                                  std::shared_ptr<siem::SiemForwarder> siem,
                                  std::optional<config::ModelArmorConfig> model_armor,
                                  std::optional<async::Executor> blocking) {
    // The paths are handled one after another: the last read is the one the injection step of
    // the same path takes.
    auto last = std::make_shared<std::optional<ReadFile>>();
    const bool own_read = !steps.scan_file;
    if (own_read) {
        steps.scan_file = [blocking, last](std::filesystem::path p) -> async::Task<Result<scanner::ScanReport>> {
            ReadOutcome got = co_await read_and_check_on(std::move(p), blocking);
            *last = std::move(got.read);
            co_return std::move(got.report);
        };
    }
    if (!steps.scan_injection) {
        // With a configuration the remote stage uses the token slot the skill scans share (the
        // user's sign-in credential, when there is one). Start-up shares that slot only after
        // this task has started, so the client is made on the first path that finds it set.
        auto client = std::make_shared<std::shared_ptr<scanner::ModelArmorClient>>();
        steps.scan_injection = [model_armor, client, blocking, last, own_read](std::filesystem::path p) {
            if (model_armor && !*client) {
                if (auto shared = scanner::skill_scan_ma())
                    *client = scanner::ModelArmorClient::with_auth_token(*model_armor, shared->token);
            }
            std::shared_ptr<scanner::ModelArmorClient> now =
                *client ? *client : (model_armor ? scanner::ModelArmorClient::create(*model_armor) : nullptr);
            if (own_read && *last && (*last)->path == p) {
                ReadFile read = std::move(**last);
                last->reset();
                return scanner::scan_text_for_injection(utf8::sanitize(p.native()), std::move(read.scanned_at),
                                                        std::move(read.text), std::move(now), blocking);
            }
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
