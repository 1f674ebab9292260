#pragma once
// The daemon's start-up: every engine, store, channel and shared flag created exactly once in a
// fixed order, the background tasks started as soon as what each needs exists, then the wait
// for Ctrl-C.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/async.hpp"
#include "common/error.hpp"
#include "common/event.hpp"
#include "config/config.hpp"
#include "ebpf_loader/command.hpp"
#include "ebpf_loader/driver_message.hpp"
#include "main/fixed_lists.hpp"
#include "main/kernel_rules.hpp"
#include "main/socket_server.hpp"

namespace hv::crash_report {
class CrashReporter;
}
namespace hv::policy {
class AclEngine;
class IntentAwarePolicy;
}  // namespace hv::policy
namespace hv::secrets {
class RotationStore;
}
namespace hv::session {
class SessionStore;
}
namespace hv::identity {
class JwtIssuer;
class SpiffeCa;
}  // namespace hv::identity
namespace hv::scanner {
class VerifiedRegistry;
class ModelArmorClient;
struct TokenSlot;
}  // namespace hv::scanner
namespace hv::analyzer {
class BaselineEngine;
class ObserverEngine;
class CorrelationEngine;
class SlmAnalyzer;
}  // namespace hv::analyzer
namespace hv::skill_correlation {
class SkillCorrelationEngine;
}
namespace hv::containment {
class ContainmentEngine;
}
namespace hv::proxy {
struct ProxyStats;
class PatternStore;
}  // namespace hv::proxy
namespace hv::audit {
class AuditLog;
}
namespace hv::siem {
class SiemForwarder;
}
namespace hv::updater {
class UpdateChecker;
struct UpdateStatus;
}  // namespace hv::updater
namespace hv::cloud_sync {
class CloudSync;
struct SyncStatus;
}  // namespace hv::cloud_sync
namespace hv::health {
struct HealthState;
}
namespace hv::api {
struct ApiState;
}

namespace hv::daemon {

inline constexpr std::string_view kStarting = "Halvorin Security daemon starting";
inline constexpr std::string_view kReady = "Halvorin Security daemon ready";
inline constexpr std::string_view kShuttingDown = "Shutting down";
inline constexpr std::string_view kCrashReportingEnabled = "Crash reporting enabled (opt-in)";
inline constexpr std::string_view kDlpRoutingEnabled = "DLP context-aware key routing enabled";
inline constexpr std::string_view kSessionStoreFallback = "Failed to open persistent session store, using temporary";
inline constexpr std::string_view kAuditOpened = "Audit log opened";
inline constexpr std::string_view kAuditFallback = "Audit log open failed — using temp";
inline constexpr std::string_view kAuditOnTemporary =
    "Audit log runs on a temporary log — the next start that opens the persistent log recovers its entries";
inline constexpr std::string_view kRewriteLeftoversRemoved = "Removed temporary files of interrupted rewrites";
inline constexpr std::string_view kAnotherDaemon = "Another halvorin-daemon is running on this state";
inline constexpr std::string_view kSiemEnabled = "SIEM forwarding enabled";
inline constexpr std::string_view kPatternPlaceholderKey =
    "Pattern reload enabled with placeholder public key (all zeros). Signature verification will reject all "
    "updates. Set a real Ed25519 public key in [pattern_reload] public_key_hex.";
inline constexpr std::string_view kPatternReloadDisabled =
    "Pattern hot-reload disabled (enable in config: [pattern_reload] enabled = true)";
inline constexpr std::string_view kPrunePassFailed = "Timeline start-up prune failed";
inline constexpr std::string_view kTestFeedsFailed = "Test feeds failed to start";
inline constexpr std::string_view kUpdaterEnabled = "Auto-update checker enabled";
inline constexpr std::string_view kUpdaterDisabled =
    "Auto-update checker disabled (enable in config: [updater] enabled = true)";
inline constexpr std::string_view kCloudSyncEnabled = "Cloud event sync enabled";
inline constexpr std::string_view kCloudSyncIncomplete = "Cloud sync enabled but console URL or registration token not set";
inline constexpr std::string_view kCloudSyncDisabled =
    "Cloud sync disabled (enable in config: [cloud_sync] enabled = true)";

inline constexpr std::size_t kProxyEventQueueCapacity = 256;

// The access-control enforce switch: `[daemon] mode` equal to "enforce", ASCII case ignored.
bool acl_enforce(std::string_view mode);

// True when the text is empty or made only of "0" characters.
bool placeholder_key(std::string_view hex);

// The store directories of a daemon that runs as root or not.
std::filesystem::path session_store_dir();
std::filesystem::path audit_log_dir();

// Every handle start-up creates, in the order of creation; they are released in reverse order.
struct Services {
    std::filesystem::path socket_path;
    std::string api_addr;
    std::shared_ptr<crash_report::CrashReporter> crash_reporter;
    std::shared_ptr<policy::AclEngine> acl;
    std::shared_ptr<policy::NetworkPolicy> network_policy;
    std::shared_ptr<secrets::DlpEngine> dlp;
    std::shared_ptr<session::SessionStore> sessions;
    std::shared_ptr<identity::JwtIssuer> jwt;
    std::shared_ptr<policy::IntentAwarePolicy> intent_policy;
    std::shared_ptr<secrets::RotationStore> rotation;
    std::shared_ptr<scanner::VerifiedRegistry> registry;
    std::shared_ptr<analyzer::BaselineEngine> baselines;
    std::shared_ptr<analyzer::ObserverEngine> observer;
    std::shared_ptr<analyzer::CorrelationEngine> correlation;
    std::shared_ptr<skill_correlation::SkillCorrelationEngine> skill_correlation;
    std::shared_ptr<containment::ContainmentEngine> containment;
    std::shared_ptr<proxy::ProxyStats> proxy_stats;
    std::shared_ptr<audit::AuditLog> audit;
    std::shared_ptr<siem::SiemForwarder> siem;
    SocketServer socket;  // with the timeline and the intent-diff engine
    FixedLists fixed_lists;
    std::shared_ptr<analyzer::SlmAnalyzer> slm;
    async::Sender<ebpf_loader::DriverMessage> kernel_event_queue;
    std::shared_ptr<ebpf_loader::EbpfCommandSlot> ebpf_command_slot;
    std::shared_ptr<std::atomic<bool>> ebpf_active;
    std::shared_ptr<std::atomic<uint64_t>> events_total;
    std::shared_ptr<std::atomic<uint64_t>> threats_blocked;
    std::shared_ptr<updater::UpdateChecker> update_checker;
    std::shared_ptr<updater::UpdateStatus> update_status;
    std::shared_ptr<cloud_sync::CloudSync> cloud_sync;
    std::shared_ptr<cloud_sync::SyncStatus> cloud_sync_status;
    std::shared_ptr<proxy::PatternStore> patterns;
    std::shared_ptr<scanner::TokenSlot> model_armor_token;
    KernelRuleCallbacks callbacks;
    std::shared_ptr<health::HealthState> health;
    std::shared_ptr<std::atomic<bool>> gateway_listening;  // with the gateway
    std::shared_ptr<api::ApiState> api_state;
    async::Sender<SecurityEvent> proxy_event_queue;
    std::shared_ptr<scanner::ModelArmorClient> model_armor;
    std::shared_ptr<const identity::SpiffeCa> ca;

    Services();
    ~Services();
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;
};

// Everything between the socket path and the "ready" line, in order. Returns the error of
// binding the socket server; throws FatalError when not even a temporary audit log, session
// store or timeline can be opened.
async::Task<Result<std::unique_ptr<Services>>> start_services(async::Runtime& rt, const config::DaemonConfig& cfg,
                                                              std::filesystem::path socket_path);

// The start-up function: logging, configuration, socket path, start_services, "ready", the
// reload task, the wait for SIGINT and the release of the handles. Returns only after Ctrl-C,
// or earlier with an error.
async::Task<Result<>> async_main(async::Runtime& rt);

}  // namespace hv::daemon
