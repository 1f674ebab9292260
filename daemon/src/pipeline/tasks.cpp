#include "pipeline/tasks.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "analyzer/slm.hpp"
#include "analyzer/timeline.hpp"
#include "common/log.hpp"
#include "ebpf_loader/loader.hpp"
#include "pipeline/housekeeping.hpp"
#include "pipeline/threats.hpp"
#include "secrets/dlp.hpp"
#include "session/pid_starts.hpp"
#include "siem/siem.hpp"
#include "ssl_sniff/capture.hpp"

namespace hv::pipeline {

namespace asio = boost::asio;
using ebpf_loader::EbpfCommand;

async::Task<void> slm_startup_task(std::shared_ptr<analyzer::SlmAnalyzer> slm) { co_await slm->init(); }

async::Task<void> ebpf_start_task(async::Sender<ebpf_loader::DriverMessage> events, Flag active,
                                  std::shared_ptr<analyzer::SlmAnalyzer> slm,
                                  std::shared_ptr<ebpf_loader::EbpfCommandSlot> slot, bool dlp_on, bool enforce_on,
                                  std::shared_ptr<secrets::DlpEngine> dlp) {
    auto started =
        co_await ebpf_loader::start(std::move(events), ebpf_loader::dlp_send_inspector(std::move(dlp)), std::nullopt);
    if (!started) {
        log::warn(kEbpfFailed, {{"err", started.error()}});
        co_return;
    }
    log::info(kEbpfStarted);
    active->store(true);
    ebpf_loader::CommandSender tx = std::move(*started);
    // Queued before anybody else can reach the channel, so they are the first commands.
    co_await tx.send(EbpfCommand::SetDlp{dlp_on});
    co_await tx.send(EbpfCommand::SetEnforce{enforce_on});
    // The judge first, then the slot: whoever sees the slot filled finds the judge attached too.
    slm->attach_l0(tx);
    slot->fill(std::move(tx));
}

async::Task<void> session_reaper_task(std::shared_ptr<session::SessionStore> sessions,
                                      std::shared_ptr<containment::ContainmentEngine> containment) {
    auto engine = engine_containment(std::move(containment));
    ReaperOptions options;
    co_await run_session_reaper(std::move(sessions), std::move(engine), std::move(options));
}

async::Task<void> slm_graph_task(std::shared_ptr<session::SessionStore> sessions,
                                 std::shared_ptr<analyzer::Timeline> timeline,
                                 std::shared_ptr<analyzer::SlmAnalyzer> slm) {
    auto judge = slm_graph_judge(std::move(slm));
    co_await run_graph_judge(std::move(sessions), std::move(timeline), std::move(judge));
}

async::Task<void> exfil_indicator_task(std::shared_ptr<secrets::DlpEngine> dlp,
                                       std::shared_ptr<session::SessionStore> sessions,
                                       std::shared_ptr<ipc::IpcServer> ipc, std::shared_ptr<siem::SiemForwarder> siem) {
    std::shared_ptr<secrets::ExfilIndicators> tracker(dlp, &dlp->exfil_indicators());
    ThreatSinks sinks;
    sinks.ipc = std::move(ipc);
    sinks.siem = std::move(siem);
    ExfilOptions options;
    co_await run_exfil_scoring(std::move(tracker), std::move(sessions), std::move(sinks), std::move(options));
}

async::Task<void> ssl_sniff_start_task(std::shared_ptr<scanner::ModelArmorClient> model_armor,
                                       async::Sender<SecurityEvent> events,
                                       std::shared_ptr<session::SessionStore> sessions,
                                       std::shared_ptr<secrets::DlpEngine> dlp,
                                       std::shared_ptr<analyzer::ObserverEngine> observer,
                                       async::Executor blocking) {
    asio::steady_timer delay(co_await asio::this_coro::executor, std::chrono::seconds(3));
    boost::system::error_code ec;
    co_await delay.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ssl_sniff::StartInputs in;
    in.events = std::move(events);
    in.sessions = std::move(sessions);
    in.dlp = std::move(dlp);
    in.observer = std::move(observer);
    in.model_armor = std::move(model_armor);
    in.register_pid = [](session::SessionStore& store, std::string_view id, uint32_t pid) -> Result<void> {
        session::register_session_pid_grouped(store, id, pid);
        return {};
    };
    in.blocking = std::move(blocking);
    auto started = co_await ssl_sniff::start(std::move(in));
    if (!started) {
        log::warn(kSslSniffDisabled, {{"err", started.error()}});
        co_return;
    }
    log::info(kSslSniffStarted);
}

async::Task<void> uprobe_attach_task(std::string binary) {
    auto attached = co_await ssl_sniff::attach_uprobes_to_binary_path(binary);
    if (!attached) {
        log::debug(kNoUprobesForBinary, {{"binary", binary}, {"err", attached.error()}});
        co_return;
    }
    if (*attached > 0) log::info(kUprobesAttachedToAgent, {{"binary", binary}, {"count", *attached}});
}

async::Task<void> proc_scan_task(std::shared_ptr<ebpf_loader::EbpfCommandSlot> slot,
                                 std::shared_ptr<session::SessionStore> sessions,
                                 std::shared_ptr<analyzer::ObserverEngine> observer,
                                 std::shared_ptr<containment::ContainmentEngine> containment) {
    auto engine = engine_containment(std::move(containment));
    ProcScanOptions options = proc_scan_options_from_env();
    co_await run_proc_scan(std::move(slot), std::move(sessions), std::move(observer), std::move(engine),
                           std::move(options));
}

async::Task<void> recontain_task(std::shared_ptr<session::SessionStore> sessions,
                                 std::shared_ptr<containment::ContainmentEngine> containment, bool containment_enabled) {
    auto engine = engine_containment(std::move(containment));
    RecontainOptions options;
    co_await run_recontain(std::move(sessions), std::move(engine), containment_enabled, std::move(options));
}

async::Task<void> timeline_prune_task(std::shared_ptr<analyzer::Timeline> timeline) {
    TimelinePrune prune = [timeline = std::move(timeline)] {
        return timeline->prune(analyzer::kPruneMaxAgeSecs, analyzer::kPruneMaxBytes);
    };
    co_await run_timeline_prune(std::move(prune));
}

void reload_config(const config::DaemonConfig& cfg, siem::SiemForwarder& siem, secrets::DlpEngine& dlp,
                   const ebpf_loader::EbpfCommandSlot& slot) {
    siem.update_config(cfg.to_siem_config());
    const bool dlp_on = cfg.dlp.enabled;
    if (dlp_on) {
        dlp.load_from_config(config::dlp_route_configs(cfg.dlp.key_routes));
        dlp.load_pii_config(cfg.dlp.pii);
        log::info(kDlpReloaded, {{"routes", cfg.dlp.key_routes.size()}});
    }
    // A full channel or an empty slot drops the switch silently.
    slot.offer(EbpfCommand::SetDlp{dlp_on});
    slot.offer(EbpfCommand::SetEnforce{dlp_on && cfg.dlp.enforce});
    log::info(kConfigReloaded);
}

}  // namespace hv::pipeline
