#pragma once
// Small operations the route handlers share.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/event.hpp"
#include "common/json.hpp"
#include "containment/containment.hpp"
#include "policy/intent_policy.hpp"
#include "session/session.hpp"

namespace hv::api::routes {

// The "kind" query text split at every ",", each piece trimmed of Unicode white space and
// lower-cased; empty pieces are kept.
std::vector<std::string> parse_kind_filter(std::string_view text);

// A query of one optional `limit` (absent when not given): the audit list and export, the
// attack-chain, correlated-threat and violation routes.
struct LimitQuery {
    std::optional<uint64_t> limit;
};
using AuditQuery = LimitQuery;

// The members of a stored event that decide whether a monitoring route sends it, read before
// (and instead of) the whole event.
struct EventHead {
    EventKind kind = EventKind::FileOpen;
    std::string process;
    std::string target;
    bool allowed = true;
};

inline constexpr uint64_t kDefaultAuditLimit = 200;

// Copies of the intent policy's rules in the table's own order; the caller holds the policy's
// read lock (IntentAwarePolicy::read) for the call.
std::vector<policy::IntentRule> intent_rule_list(const policy::IntentAwarePolicy::Rules& rules);

// One row per contained session, in the table's own order; the caller holds the containment
// engine's read lock (ContainmentEngine::read) for the call.
std::vector<containment::ContainedSessionInfo> contained_session_rows(const containment::ContainedSessions& sessions);

// A system authentication program (su, sudo, sshd, login, ...; the base name after the last "/",
// compared exactly) on a password or shadow file: the threats route leaves such denials out.
bool is_benign_system_flow(std::string_view process, std::string_view target);

// The NHI row of a privileged session ("session_id", "actor", "agent_type", "reason",
// "credentials_accessed", "detected_at"); none for any other session.
std::optional<json::Value> nhi_row(const session::Session& s);
// The rows of the privileged sessions, in the order given (SessionStore::list: newest first).
std::vector<json::Value> nhi_identity_rows(std::span<const session::Session> sessions);

// A language-model provider API the shadow-AI inventory watches for.
struct LlmEndpoint {
    std::string_view host;
    std::string_view provider;
};
std::span<const LlmEndpoint> llm_endpoints();  // 12 rows, in table order

// Whether a live session accounts for network use by `process`: its actor contains the process
// name or the process name contains its actor (case-sensitive). An empty process or actor
// accounts for nothing.
bool live_session_accounts_for(std::span<const session::Session> live, std::string_view process);

}  // namespace hv::api::routes

namespace hv::json {
template <>
struct Record<api::routes::LimitQuery> {
    static constexpr std::string_view name = "LimitQuery";
    static constexpr auto fields = std::make_tuple(field("limit", &api::routes::LimitQuery::limit));
};
template <>
struct Record<api::routes::EventHead> {
    using T = api::routes::EventHead;
    static constexpr std::string_view name = "SecurityEvent";
    static constexpr auto fields = std::make_tuple(field("kind", &T::kind), field("process", &T::process),
                                                   field("target", &T::target), field("allowed", &T::allowed));
};
}  // namespace hv::json
