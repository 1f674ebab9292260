#pragma once
// The daemon's background tasks, as start-up starts them. Each holds its own references to what
// it is handed until it ends; none returns anything to start-up.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async.hpp"
#include "common/event.hpp"
#include "config/config.hpp"
#include "ebpf_loader/command.hpp"
#include "ebpf_loader/driver_message.hpp"

namespace hv::analyzer {
class Timeline;
class IntentDiffEngine;
class BaselineEngine;
class ObserverEngine;
class CorrelationEngine;
class SlmAnalyzer;
}  // namespace hv::analyzer
namespace hv::policy {
class AclEngine;
class NetworkPolicy;
}  // namespace hv::policy
namespace hv::secrets {
class DlpEngine;
}
namespace hv::siem {
class SiemForwarder;
}
namespace hv::ipc {
class IpcServer;
}
namespace hv::session {
class SessionStore;
}
namespace hv::audit {
class AuditLog;
}
namespace hv::containment {
class ContainmentEngine;
}
namespace hv::scanner {
class VerifiedRegistry;
class ModelArmorClient;
}  // namespace hv::scanner

namespace hv::pipeline {

using Counter = std::shared_ptr<std::atomic<uint64_t>>;
using Flag = std::shared_ptr<std::atomic<bool>>;
using TextList = std::shared_ptr<const std::vector<std::string>>;
using PairList = std::shared_ptr<const std::vector<std::pair<std::string, std::string>>>;

inline constexpr std::string_view kEbpfStarted = "eBPF subsystem started";
inline constexpr std::string_view kEbpfFailed = "eBPF loader failed — kernel telemetry disabled";
inline constexpr std::string_view kSkillWatcherFailed = "Skill watcher failed to start";
inline constexpr std::string_view kSighupReceived = "SIGHUP received — reloading config";
inline constexpr std::string_view kDlpReloaded = "DLP routes + PII config reloaded";
inline constexpr std::string_view kConfigReloaded = "Config reloaded";
inline constexpr std::string_view kProxyEventToPipeline = "Proxy event → pipeline";

// The live skill watcher's consumer (pipeline/skill_watch.hpp): starts the watcher (WARN "Skill
// watcher failed to start" with `err` and ends when it cannot), then handles every queued path
// until the queue is closed. With `blocking`, the file scans run there.
async::Task<void> skill_install_watcher_task(std::shared_ptr<ipc::IpcServer> ipc, std::shared_ptr<siem::SiemForwarder> siem,
                                             std::shared_ptr<scanner::VerifiedRegistry> registry,
                                             std::optional<config::ModelArmorConfig> model_armor,
                                             std::optional<async::Executor> blocking = std::nullopt);

async::Task<void> slm_startup_task(std::shared_ptr<analyzer::SlmAnalyzer> slm);

// Starts the eBPF loader once. On success: INFO "eBPF subsystem started", `active` set, SetDlp and
// SetEnforce queued (waiting for room), the judge given the sender, then the slot filled. On
// failure: WARN "eBPF loader failed — kernel telemetry disabled" with `err`, nothing sent.
async::Task<void> ebpf_start_task(async::Sender<ebpf_loader::DriverMessage> events, Flag active,
                                  std::shared_ptr<analyzer::SlmAnalyzer> slm,
                                  std::shared_ptr<ebpf_loader::EbpfCommandSlot> slot, bool dlp_on, bool enforce_on,
                                  std::shared_ptr<secrets::DlpEngine> dlp);

struct KernelEventLoopInputs {
    std::shared_ptr<policy::AclEngine> acl;
    std::shared_ptr<analyzer::Timeline> timeline;
    std::shared_ptr<ipc::IpcServer> ipc;
    std::shared_ptr<analyzer::IntentDiffEngine> intent_diff;
    std::shared_ptr<siem::SiemForwarder> siem;
    std::shared_ptr<session::SessionStore> sessions;
    std::shared_ptr<audit::AuditLog> audit;
    TextList sensitive_paths;
    PairList priv_esc_commands;
    TextList shell_escape_patterns;
    std::shared_ptr<policy::NetworkPolicy> network_policy;
    std::shared_ptr<analyzer::BaselineEngine> baselines;
    std::shared_ptr<analyzer::ObserverEngine> observer;
    std::shared_ptr<analyzer::CorrelationEngine> correlation;
    std::shared_ptr<containment::ContainmentEngine> containment;
    std::shared_ptr<secrets::DlpEngine> dlp;
    std::shared_ptr<ebpf_loader::EbpfCommandSlot> ebpf_command_slot;
    std::shared_ptr<analyzer::SlmAnalyzer> slm;
    bool containment_enabled = false;
    async::Receiver<ebpf_loader::DriverMessage> events;
    bool dlp_enabled = false;
    Counter events_total;
    Counter threats_blocked;
    // Where the tasks the loop starts run (checks, judgments, probes); the loop's own executor
    // when empty.
    async::Executor tasks;
};
async::Task<void> kernel_event_loop(KernelEventLoopInputs in);

async::Task<void> session_reaper_task(std::shared_ptr<session::SessionStore> sessions,
                                      std::shared_ptr<containment::ContainmentEngine> containment);

async::Task<void> slm_graph_task(std::shared_ptr<session::SessionStore> sessions,
                                 std::shared_ptr<analyzer::Timeline> timeline,
                                 std::shared_ptr<analyzer::SlmAnalyzer> slm);

async::Task<void> exfil_indicator_task(std::shared_ptr<secrets::DlpEngine> dlp,
                                       std::shared_ptr<session::SessionStore> sessions,
                                       std::shared_ptr<ipc::IpcServer> ipc, std::shared_ptr<siem::SiemForwarder> siem);

inline constexpr std::string_view kSslSniffStarted = "SSL uprobe interceptor started — LLM traffic visible";
inline constexpr std::string_view kSslSniffDisabled = "SSL sniff disabled";
inline constexpr std::string_view kUprobesAttachedToAgent = "SSL uprobes attached to agent";
inline constexpr std::string_view kNoUprobesForBinary = "No SSL uprobes for this binary";

// Waits 3 s, then starts the TLS capture once: INFO "SSL uprobe interceptor started — LLM traffic
// visible", or WARN "SSL sniff disabled" with `err`; never retried. `blocking` is the blocking
// pool the capture loads, scans files and reaches the session store on.
async::Task<void> ssl_sniff_start_task(std::shared_ptr<scanner::ModelArmorClient> model_armor,
                                       async::Sender<SecurityEvent> events,
                                       std::shared_ptr<session::SessionStore> sessions,
                                       std::shared_ptr<secrets::DlpEngine> dlp,
                                       std::shared_ptr<analyzer::ObserverEngine> observer,
                                       async::Executor blocking = {});

// Probes one newly seen agent executable: INFO "SSL uprobes attached to agent" (binary, count)
// above 0, DEBUG "No SSL uprobes for this binary" (binary, err) on error, nothing for 0.
async::Task<void> uprobe_attach_task(std::string binary);

// The containment engine releases the "auto-" sessions whose processes are gone.
async::Task<void> proc_scan_task(std::shared_ptr<ebpf_loader::EbpfCommandSlot> slot,
                                 std::shared_ptr<session::SessionStore> sessions,
                                 std::shared_ptr<analyzer::ObserverEngine> observer,
                                 std::shared_ptr<containment::ContainmentEngine> containment);

// Does nothing unless `[containment] enabled` is true.
async::Task<void> recontain_task(std::shared_ptr<session::SessionStore> sessions,
                                 std::shared_ptr<containment::ContainmentEngine> containment, bool containment_enabled);

// The one consumer of proxy_event_queue: per event WARN "Proxy event → pipeline", the timeline
// (a failure is the timeline's to log), the counters, the SIEM event queue, then the broadcast.
// Ends quietly once the queue is closed and drained.
async::Task<void> proxy_event_pipeline(async::Receiver<SecurityEvent> events, std::shared_ptr<analyzer::Timeline> timeline,
                                       Counter events_total, Counter threats_blocked,
                                       std::shared_ptr<siem::SiemForwarder> siem, std::shared_ptr<ipc::IpcServer> ipc);

async::Task<void> timeline_prune_task(std::shared_ptr<analyzer::Timeline> timeline);

// One reload of the configuration (the body of each SIGHUP): SIEM targets, DLP routes and PII
// settings when DLP is enabled, and the kernel programs' DLP and enforce switches.
void reload_config(const config::DaemonConfig& cfg, siem::SiemForwarder& siem, secrets::DlpEngine& dlp,
                   const ebpf_loader::EbpfCommandSlot& slot);

// Installs the SIGHUP handler when it first runs (ends at once, silently, when it cannot), then
// reloads from the configuration file per SIGHUP (pipeline/config_reload.hpp); SIGHUPs that come
// during a reload make one more. With `blocking`, the reloads run there.
async::Task<void> sighup_reload_task(std::shared_ptr<siem::SiemForwarder> siem, std::shared_ptr<secrets::DlpEngine> dlp,
                                     std::shared_ptr<ebpf_loader::EbpfCommandSlot> slot,
                                     std::optional<async::Executor> blocking = std::nullopt);

}  // namespace hv::pipeline
