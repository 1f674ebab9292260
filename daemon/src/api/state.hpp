#pragma once
// The state handed to every HTTP handler: shared handles to the daemon's components.
//
// Daemon start-up fills every member but `auth` (the API start sequence makes the token
// store itself, see api/server.hpp) and hands the bundle to the server. Copying an
// ApiState only adds one reference to each handle; handlers never change which component
// a member refers to, only that component's own state through its own operations.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/auth.hpp"

// The components behind the handles belong to other folders; the API core only holds them.
namespace hv::analyzer {
class Timeline;
class IntentDiffEngine;
class BaselineEngine;
class ObserverEngine;
class CorrelationEngine;
}  // namespace hv::analyzer
namespace hv::skill_correlation {
class SkillCorrelationEngine;
}
namespace hv::policy {
class AclEngine;
class NetworkPolicy;
class IntentAwarePolicy;
}  // namespace hv::policy
namespace hv::secrets {
class RotationStore;
class DlpEngine;
}  // namespace hv::secrets
namespace hv::ipc {
class BroadcastSender;
}
namespace hv::session {
class SessionStore;
}
namespace hv::audit {
class AuditLog;
}
namespace hv::identity {
class JwtIssuer;
}
namespace hv::scanner {
class VerifiedRegistry;
struct TokenSlot;
}  // namespace hv::scanner
namespace hv::containment {
class ContainmentEngine;
}
namespace hv::proxy {
struct ProxyStats;
class PatternStore;
}  // namespace hv::proxy
namespace hv::updater {
struct UpdateStatus;
class CheckTrigger;
}
namespace hv::crash_report {
class CrashReporter;
}
namespace hv::cloud_sync {
struct SyncStatus;
}
namespace hv::health {
struct HealthState;
}

namespace hv::api {

class KernelRuleSender;

struct ApiState {
    std::shared_ptr<analyzer::Timeline> timeline;
    std::shared_ptr<policy::AclEngine> acl;
    std::shared_ptr<ipc::BroadcastSender> broadcast_tx;  // held; no route sends on it
    std::shared_ptr<analyzer::IntentDiffEngine> intent_diff;
    std::shared_ptr<session::SessionStore> sessions;
    std::shared_ptr<audit::AuditLog> audit;
    std::shared_ptr<policy::NetworkPolicy> network_policy;
    std::shared_ptr<identity::JwtIssuer> jwt;
    std::shared_ptr<policy::IntentAwarePolicy> intent_policy;
    std::shared_ptr<secrets::RotationStore> rotation;
    std::shared_ptr<scanner::VerifiedRegistry> registry;
    // The remote prompt-scan credential slot; null unless [model_armor] mode was "pro" at
    // start-up. Never holds one of the daemon's own API tokens.
    std::shared_ptr<scanner::TokenSlot> model_armor_token;
    std::shared_ptr<analyzer::BaselineEngine> baselines;
    std::shared_ptr<analyzer::ObserverEngine> observer;
    std::shared_ptr<analyzer::CorrelationEngine> correlation;
    std::shared_ptr<containment::ContainmentEngine> containment;
    std::shared_ptr<proxy::ProxyStats> proxy_stats;
    std::shared_ptr<secrets::DlpEngine> dlp;
    std::shared_ptr<proxy::PatternStore> patterns;
    std::shared_ptr<updater::UpdateStatus> update_status;  // null: no update checker
    std::shared_ptr<updater::CheckTrigger> update_trigger;  // wakes the update task
    std::shared_ptr<crash_report::CrashReporter> crash_reporter;
    std::shared_ptr<cloud_sync::SyncStatus> cloud_sync_status;  // null: no cloud sync
    std::shared_ptr<skill_correlation::SkillCorrelationEngine> skill_correlation;
    std::shared_ptr<health::HealthState> health;
    std::shared_ptr<std::atomic<std::uint64_t>> events_total = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> threats_blocked = std::make_shared<std::atomic<std::uint64_t>>(0);
    // True once the eBPF start task has loaded and attached the kernel programs.
    std::shared_ptr<std::atomic<bool>> ebpf_active = std::make_shared<std::atomic<bool>>(false);
    // How many socket clients are subscribed to the event broadcast; empty: none.
    std::function<std::size_t()> subscriber_count;
    AuthState auth;  // filled by the API start sequence
    // Kernel-rule callbacks; empty when absent. Each sends one command without waiting.
    std::function<void(const std::string& path, bool block)> on_file_block;
    std::function<void(const std::string& dir)> on_allowed_dir;  // "" clears all allowed directories
    std::function<void(const std::string& dir)> on_dir_block;    // "" clears all blocked directories
    // The same kinds of change, awaiting room in the command channel (api/kernel_rule_sender.hpp);
    // null when absent. The file-access-rules route prefers it to the callbacks.
    std::shared_ptr<const KernelRuleSender> kernel_rules;

    // A copy that shares every handle.
    ApiState clone() const { return *this; }
};

}  // namespace hv::api
