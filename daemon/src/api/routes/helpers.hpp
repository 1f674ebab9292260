#pragma once
// Small operations the route handlers share.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "containment/containment.hpp"
#include "policy/intent_policy.hpp"

namespace hv::api::routes {

// The "kind" query text split at every ",", each piece trimmed of Unicode white space and
// lower-cased; empty pieces are kept.
std::vector<std::string> parse_kind_filter(std::string_view text);

// The query of the audit list and export routes: `limit`, absent when not given.
struct AuditQuery {
    std::optional<uint64_t> limit;
};

inline constexpr uint64_t kDefaultAuditLimit = 200;

// Copies of the intent policy's rules in the table's own order; the caller holds the policy's
// read lock (IntentAwarePolicy::read) for the call.
std::vector<policy::IntentRule> intent_rule_list(const policy::IntentAwarePolicy::Rules& rules);

// One row per contained session, in the table's own order; the caller holds the containment
// engine's read lock (ContainmentEngine::read) for the call.
std::vector<containment::ContainedSessionInfo> contained_session_rows(const containment::ContainedSessions& sessions);

}  // namespace hv::api::routes

namespace hv::json {
template <>
struct Record<api::routes::AuditQuery> {
    static constexpr std::string_view name = "AuditQuery";
    static constexpr auto fields = std::make_tuple(field("limit", &api::routes::AuditQuery::limit));
};
}  // namespace hv::json
