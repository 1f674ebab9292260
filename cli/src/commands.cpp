#include "commands.hpp"

#include <cstdio>
#include <optional>
#include <type_traits>

#include "audit.hpp"
#include "monitoring.hpp"
#include "policy.hpp"
#include "rules.hpp"
#include "run.hpp"
#include "sandbox.hpp"
#include "sessions.hpp"
#include "setup.hpp"

namespace hv::cli {
namespace {

constexpr std::string_view command_name(const Commands& c) {
    constexpr std::string_view names[] = {"status", "events",  "policy",   "threats",   "diffs",   "sessions",
                                          "escalations", "audit", "network", "enforcement", "file-access",
                                          "nhi",    "shadow-ai", "scan",   "session-events", "setup", "sandbox",
                                          "run"};
    static_assert(std::size(names) == std::variant_size_v<Commands>);
    return names[c.index()];
}

// The session, escalation, audit, policy, network, enforcement and file-access commands; nothing
// when `command` is none of them.
std::optional<Result<void>> dispatch_management(const Commands& command, const Target& target, Printer& out) {
    const std::string& api = target.api;
    if (const auto* c = std::get_if<Sessions>(&command)) {
        return std::visit(
            [&](const auto& s) -> Result<void> {
                using S = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<S, SessionsList>) return cmd_sessions_list(api, s.filter, out);
                if constexpr (std::is_same_v<S, SessionsCreate>) return cmd_sessions_create(api, s.actor, s.agent_type, out);
                if constexpr (std::is_same_v<S, SessionsGet>) return cmd_sessions_get(api, s.id, out);
                if constexpr (std::is_same_v<S, SessionsTerminate>) return cmd_sessions_terminate(api, s.id, out);
                if constexpr (std::is_same_v<S, SessionsApprove>) return cmd_sessions_approve(api, s.id, out);
            },
            c->command);
    }
    if (const auto* c = std::get_if<Escalations>(&command)) {
        return std::visit(
            [&](const auto& e) -> Result<void> {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, EscalationsList>) return cmd_escalations_list(api, out);
                if constexpr (std::is_same_v<E, EscalationsApprove>)
                    return cmd_escalations_resolve(api, e.id, true, e.reviewer, out);
                if constexpr (std::is_same_v<E, EscalationsDeny>)
                    return cmd_escalations_resolve(api, e.id, false, e.reviewer, out);
            },
            c->command);
    }
    if (const auto* c = std::get_if<Audit>(&command)) {
        return std::visit(
            [&](const auto& a) -> Result<void> {
                using A = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<A, AuditRecent>) return cmd_audit_recent(api, a.limit, out);
                if constexpr (std::is_same_v<A, AuditVerify>) return cmd_audit_verify(api, out);
                if constexpr (std::is_same_v<A, AuditExport>) return cmd_audit_export(api, a.output, out);
            },
            c->command);
    }
    if (const auto* c = std::get_if<Policy>(&command)) {
        return std::visit(
            [&](const auto& p) -> Result<void> {
                using P = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<P, PolicyShow>) return cmd_policy_show(api, out);
                if constexpr (std::is_same_v<P, PolicyBlockDomain>)
                    return cmd_policy_block_domain(api, target.socket, p.domain, out);
                if constexpr (std::is_same_v<P, PolicySetMode>) return cmd_policy_set_mode(api, p.mode, out);
            },
            c->command);
    }
    if (const auto* c = std::get_if<Network>(&command)) {
        return std::visit(
            [&](const auto& n) -> Result<void> {
                using N = std::decay_t<decltype(n)>;
                if constexpr (std::is_same_v<N, NetworkShow>) return cmd_network_show(api, out);
                if constexpr (std::is_same_v<N, NetworkSetMode>) return cmd_network_set(api, n.mode, std::nullopt, out);
                if constexpr (std::is_same_v<N, NetworkSetEnforce>)
                    return cmd_network_set(api, std::nullopt, n.mode, out);
            },
            c->command);
    }
    if (const auto* c = std::get_if<Enforcement>(&command)) {
        return std::visit(
            [&](const auto& e) -> Result<void> {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, EnforcementShow>) return cmd_enforcement_show(api, out);
                if constexpr (std::is_same_v<E, EnforcementSetDefault>)
                    return cmd_enforcement_set(api, std::nullopt, e.action, out);
                if constexpr (std::is_same_v<E, EnforcementSetCategory>)
                    return cmd_enforcement_set(api, e.category, e.action, out);
            },
            c->command);
    }
    if (const auto* c = std::get_if<FileAccess>(&command)) {
        return std::visit(
            [&](const auto& f) -> Result<void> {
                using F = std::decay_t<decltype(f)>;
                if constexpr (std::is_same_v<F, FileAccessShow>) return cmd_file_access_show(api, out);
                if constexpr (std::is_same_v<F, FileAccessAdd>)
                    return cmd_file_access_add(api, f.pattern, f.action, f.description, out);
                if constexpr (std::is_same_v<F, FileAccessRemove>) return cmd_file_access_remove(api, f.id, out);
            },
            c->command);
    }
    return std::nullopt;
}

}  // namespace

Result<void> dispatch(const Commands& command, const Target& target) {
    Printer out(stdout), err(stderr);
    if (std::holds_alternative<Status>(command)) return cmd_status(target.api, target.socket, out);
    if (const auto* events = std::get_if<Events>(&command))
        return cmd_events(target.socket, events->limit, events->follow, out, err);
    if (std::holds_alternative<Threats>(command)) return cmd_threats(target.api, out);
    if (std::holds_alternative<Diffs>(command)) return cmd_diffs(target.api, out);
    if (std::holds_alternative<Nhi>(command)) return cmd_nhi(target.api, out);
    if (std::holds_alternative<ShadowAi>(command)) return cmd_shadow_ai(target.api, out);
    if (const auto* scan = std::get_if<Scan>(&command); scan != nullptr && std::holds_alternative<ScanSkills>(scan->command))
        return cmd_scan_skills(target.api, out);
    if (const auto* session = std::get_if<SessionEvents>(&command))
        return cmd_session_events(target.api, session->id, out);
    if (auto handled = dispatch_management(command, target, out)) return std::move(*handled);
    if (const auto* setup = std::get_if<Setup>(&command)) return cmd_setup(setup->binary, setup->name, setup->all, out, err);
    if (const auto* sandbox = std::get_if<Sandbox>(&command)) return cmd_sandbox(sandbox->cmd);
    if (const auto* run = std::get_if<Run>(&command)) return cmd_run(run->command);
    // The remaining handlers are added command by command; until then a command says plainly that
    // it does nothing.
    return fail("`hv " + std::string(command_name(command)) + "` is not available in this build");
}

}  // namespace hv::cli
