#include "api/routes.hpp"

#include <sys/stat.h>

#include "api/routes/file_policy.hpp"
#include "api/routes/handlers.hpp"
#include "api/routes/health_routes.hpp"
#include "api/routes/monitoring.hpp"
#include "api/routes/policy_state.hpp"
#include "api/routes/scan_routes.hpp"
#include "api/state.hpp"
#include "api/static_files.hpp"
#include "api/session_token_route.hpp"
#include "api/token_routes.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"

namespace hv::api {
namespace {

constexpr auto GET = http::verb::get;
constexpr auto POST = http::verb::post;
constexpr auto DEL = http::verb::delete_;

constexpr std::string_view kUiDir = "/usr/share/halvorin/ui";

// The one route table. Token needs follow from method and path (see required_scope).
const RouteDef kRoutes[] = {
    // API core, authentication and identity
    {POST, "/api/v1/auth/register", &register_auth_token},
    {POST, "/api/v1/auth/rotate", &rotate_auth_token},
    {GET, "/api/v1/auth/status", &auth_status},
    {GET, "/api/v1/sessions/:id/jwt", &session_token},
    {GET, "/api/v1/agent-identity", &routes::list_agent_identities},
    {GET, "/api/v1/agent-identity/:session_id", &routes::get_agent_identity},

    // Agent sessions, escalations, JIT grants and audit log
    {GET, "/api/v1/sessions", &routes::list_sessions},
    {POST, "/api/v1/sessions", &routes::create_session},
    {GET, "/api/v1/sessions/:id", &routes::get_session},
    {DEL, "/api/v1/sessions/:id", &routes::terminate_session},
    {POST, "/api/v1/sessions/:id/approve", &routes::approve_session},
    {GET, "/api/v1/escalations", &routes::list_escalations},
    {POST, "/api/v1/sessions/:id/escalate", &routes::escalate_session},
    {POST, "/api/v1/escalations/:esc_id/resolve", &routes::resolve_escalation},
    {POST, "/api/v1/sessions/:id/jit", &routes::provision_jit},
    {POST, "/api/v1/sessions/:id/jit/:jit_id/revoke", &routes::revoke_jit},
    {GET, "/api/v1/sessions/:id/events", &routes::get_session_events},
    {POST, "/api/v1/sessions/:id/events", &routes::post_session_event},
    {GET, "/api/v1/sessions/:id/llm-replay", &routes::get_llm_replay},
    {POST, "/api/v1/hook-event", &routes::receive_hook_event},
    {GET, "/api/v1/audit", &routes::list_audit},
    {GET, "/api/v1/audit/verify", &routes::verify_audit},
    {GET, "/api/v1/audit/export", &routes::export_audit},

    // Policy, enforcement, configuration and compliance
    {GET, "/api/v1/policy", &routes::get_policy},
    {POST, "/api/v1/policy", &routes::update_policy},
    {GET, "/api/v1/policy/bundle", &routes::export_policy_bundle},
    {POST, "/api/v1/policy/quick-action", &routes::quick_action},
    {GET, "/api/v1/policy/quick-rules", &routes::list_quick_rules},
    {GET, "/api/v1/network", &routes::get_network_policy},
    {POST, "/api/v1/network", &routes::set_network_policy},
    {GET, "/api/v1/intent-policy", &routes::get_intent_policy},
    {POST, "/api/v1/intent-policy", &routes::update_intent_policy},
    {POST, "/api/v1/intent-policy/classify", &routes::classify_intent_request},
    {GET, "/api/v1/dlp/config", &routes::get_dlp_config},
    {POST, "/api/v1/dlp/config", &routes::update_dlp_config},
    {POST, "/api/v1/dlp/redact", &routes::test_dlp_redact},
    {GET, "/api/v1/enforcement", &routes::get_enforcement_config},
    {POST, "/api/v1/enforcement", &routes::update_enforcement_config},
    {GET, "/api/v1/file-access-rules", &routes::get_file_access_rules},
    {POST, "/api/v1/file-access-rules", &routes::update_file_access_rules},
    {GET, "/api/v1/sessions/:id/policy", &routes::get_session_policy},
    {POST, "/api/v1/sessions/:id/policy", &routes::update_session_policy},
    {GET, "/api/v1/observer/profiles", &routes::list_observer_profiles},
    {GET, "/api/v1/gateway/agents", &routes::get_gateway_agents},
    {POST, "/api/v1/gateway/setup", &routes::gateway_setup},
    {GET, "/api/v1/compliance/soc2", &routes::compliance_soc2},
    {GET, "/api/v1/compliance/nist", &routes::compliance_nist},
    {GET, "/api/v1/compliance/iso27001", &routes::compliance_iso27001},
    {GET, "/api/v1/compliance/summary", &routes::compliance_summary},

    // Monitoring, scanners, secrets and status
    {GET, "/api/v1/health", &routes::health},
    {GET, "/api/v1/health/components", &routes::health_components},
    {GET, "/api/v1/health/detailed", &routes::health_detailed},
    {GET, "/api/v1/status", &routes::get_status},
    {GET, "/api/v1/events", &routes::get_events},
    {GET, "/api/v1/threats", &routes::get_threats},
    {GET, "/api/v1/intent-diffs", &routes::get_intent_diffs},
    {GET, "/api/v1/traces", &routes::get_traces},
    {GET, "/api/v1/traces/:trace_id", &routes::get_trace_by_id},
    {GET, "/api/v1/nhi", &routes::get_nhi_inventory},
    {GET, "/api/v1/shadow-ai", &routes::get_shadow_ai},
    {GET, "/api/v1/proxy/status", &routes::get_proxy_status},
    {GET, "/api/v1/containment/status", &routes::get_containment_status},
    {GET, "/api/v1/secrets", &routes::list_secrets},
    {GET, "/api/v1/secrets/summary", &routes::secrets_summary},
    {GET, "/api/v1/secrets/overdue", &routes::secrets_overdue},
    {POST, "/api/v1/secrets/:id/trigger", &routes::trigger_rotation},
    {POST, "/api/v1/secrets/:id/confirm", &routes::confirm_rotation},
    {POST, "/api/v1/secrets/:id/acknowledge", &routes::acknowledge_secret},
    {POST, "/api/v1/secrets/:id/revoke", &routes::revoke_secret},
    {POST, "/api/v1/injection-scan", &routes::injection_scan},
    {POST, "/api/v1/skill-scan", &routes::scan_skills},
    {POST, "/api/v1/skill-scan/auto", &routes::scan_skills_auto},
    {GET, "/api/v1/supply-chain", &routes::list_supply_chain},
    {GET, "/api/v1/supply-chain/summary", &routes::supply_chain_summary},
    {POST, "/api/v1/supply-chain/:id/allow", &routes::allow_package},
    {POST, "/api/v1/supply-chain/:id/quarantine", &routes::quarantine_package},
    {GET, "/api/v1/baseline", &routes::list_baselines},
    {GET, "/api/v1/baseline/:agent", &routes::get_baseline},
    {GET, "/api/v1/attack-patterns", &routes::list_attack_patterns},
    {GET, "/api/v1/attack-chains", &routes::get_attack_chains},
    {GET, "/api/v1/attack-chains/:session_id", &routes::get_session_attack_chains},
    {GET, "/api/v1/correlated-threats", &routes::get_correlated_threats},
    {GET, "/api/v1/observer/violations", &routes::get_observer_violations},
    {GET, "/api/v1/threat-intel/recent", &routes::get_threat_intel},
    {GET, "/api/v1/updates/status", &routes::get_update_status},
    {POST, "/api/v1/updates/check", &routes::trigger_update_check},
    {GET, "/api/v1/crash-reports", &routes::get_crash_reports},
    {POST, "/api/v1/crash-report/opt-in", &routes::toggle_crash_reporting},
    {GET, "/api/v1/cloud-sync/status", &routes::get_cloud_sync_status},
};

}  // namespace

std::span<const RouteDef> route_table() { return kRoutes; }

Router make_router(std::shared_ptr<const ApiState> state) {
    AuthState auth = state->auth;
    std::shared_ptr<const StaticFiles> ui;
    auto dir = paths::sys(kUiDir);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        ui = StaticFiles::open(dir);
        if (ui) log::info("Web UI enabled at http://127.0.0.1:7700/", {{"path", kUiDir}});
    }
    return Router(std::move(state), kRoutes, std::move(auth), std::move(ui));
}

}  // namespace hv::api
