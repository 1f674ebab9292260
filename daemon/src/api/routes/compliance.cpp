// Compliance reports: the evidence figures, the three framework documents and the summary.
#include "api/routes/compliance.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include "analyzer/intent_diff.hpp"
#include "analyzer/timeline.hpp"
#include "api/routes/handlers.hpp"
#include "api/state.hpp"
#include "audit/audit.hpp"
#include "common/log.hpp"
#include "common/protocol.hpp"
#include "common/time.hpp"
#include "policy/acl.hpp"
#include "policy/intent_policy.hpp"
#include "policy/network.hpp"
#include "session/store.hpp"

namespace hv::api::routes {
namespace {

constexpr std::string_view kProduct = "Halvorin Security";
constexpr std::string_view kTimelineUnreadable = "Compliance: timeline unreadable";
constexpr uint64_t kAuditEntryLimit = 10000;
constexpr uint64_t kHourSecs = 3600;
constexpr uint64_t kDaySecs = 86400;

constexpr std::string_view kPass = "PASS";
constexpr std::string_view kReview = "REVIEW";
constexpr std::string_view kFail = "FAIL";
constexpr std::string_view kImplemented = "IMPLEMENTED";
constexpr std::string_view kConformant = "CONFORMANT";
constexpr std::string_view kNonConformant = "NON-CONFORMANT";

struct SessionFigures {
    uint64_t total = 0;
    uint64_t live = 0;
    uint64_t ended = 0;
    uint64_t privileged = 0;
    uint64_t jit_grants = 0;  // every grant recorded, revoked and expired ones included
    uint64_t escalations = 0;
    uint64_t resolved_escalations = 0;
};

// The evidence of one request. Each figure is read when it is asked for; the session figures
// are counted in one pass over the store, one session in memory at a time.
class Evidence {
public:
    explicit Evidence(const ApiState& state) : s_(state) {}

    audit::ChainVerdict chain() const { return s_.audit ? s_.audit->verify_chain() : audit::ChainVerdict{}; }

    // Of the newest 10,000 stored audit entries, those that can be read.
    uint64_t audit_entry_count() const { return s_.audit ? s_.audit->recent_entry_count(kAuditEntryLimit) : 0; }

    // `agent_types`, when given, receives the display text of every session's agent type.
    SessionFigures sessions(std::set<std::string>* agent_types = nullptr) const {
        SessionFigures f;
        if (!s_.sessions) return f;
        s_.sessions->for_each([&](session::Session&& s) {
            ++f.total;
            if (s.live()) ++f.live;
            else ++f.ended;
            if (s.privileged) ++f.privileged;
            f.jit_grants += s.jit_identities.size();
            f.escalations += s.escalations.size();
            for (const auto& e : s.escalations)
                if (e.resolved()) ++f.resolved_escalations;
            if (agent_types) collect_agent_types(std::span<const session::Session>(&s, 1), *agent_types);
        });
        return f;
    }

    // The timeline's counts over the last `secs` seconds; an unreadable timeline counts as
    // empty, is logged once per request and shows in the verdicts that rest on it.
    analyzer::EventCounts window(uint64_t secs) {
        if (!s_.timeline) return {};
        auto r = s_.timeline->count_recent(secs);
        if (r) return *r;
        if (!timeline_unreadable_) log::warn(kTimelineUnreadable, {{"err", r.error()}});
        timeline_unreadable_ = true;
        return {};
    }
    bool timeline_unreadable() const { return timeline_unreadable_; }

    uint64_t intent_diff_count() const { return s_.intent_diff ? s_.intent_diff->diff_count() : 0; }

    NetworkMode network_mode() const { return s_.network_policy ? s_.network_policy->mode() : NetworkMode::Low; }

    // The ACL engine holds at least one skill policy.
    bool skill_policies_active() const { return s_.acl && s_.acl->policy_count() > 0; }

    // The intent policy holds a rule that does more than allow.
    bool intent_policy_enforcing() const {
        if (!s_.intent_policy) return false;
        return s_.intent_policy->read([](const policy::IntentAwarePolicy::Rules& rules) {
            for (const auto& [category, rule] : rules)
                if (rule.action != policy::IntentAction::Allow) return true;
            return false;
        });
    }

private:
    const ApiState& s_;
    bool timeline_unreadable_ = false;
};

json::Value optional_seq(const std::optional<uint64_t>& seq) {
    return seq ? json::Value(*seq) : json::Value(nullptr);
}

json::Value item(std::string_view text_key, std::string_view text, json::Value evidence, std::string_view status) {
    json::Value v = json::Value::object();
    v[std::string(text_key)] = text;
    v["evidence"] = std::move(evidence);
    v["status"] = status;
    return v;
}

json::Value report_head(std::string_view framework) {
    json::Value doc = json::Value::object();
    doc["framework"] = framework;
    doc["generated_at"] = time::format_offset(time::now());
    doc["product"] = kProduct;
    return doc;
}

Response json_reply(const json::Value& doc) { return json_response(200, doc); }

}  // namespace

void collect_agent_types(std::span<const session::Session> sessions, std::set<std::string>& out) {
    for (const auto& s : sessions) out.insert(s.agent_type.display());
}

json::Value compliance_summary_document(const ApiState& state) {
    Evidence ev(state);
    const std::string generated_at = time::format_offset(time::now());
    const audit::ChainVerdict chain = ev.chain();
    const SessionFigures sessions = ev.sessions();
    const uint64_t events_last_hour = ev.window(kHourSecs).events;
    const uint64_t threats_last_24h = ev.window(kDaySecs).denied;

    std::string_view overall = "GREEN";
    if (!chain.valid) overall = "RED";
    else if (threats_last_24h > 0 || ev.timeline_unreadable()) overall = "AMBER";

    json::Value doc = json::Value::object();
    doc["generated_at"] = generated_at;
    doc["overall_status"] = overall;
    json::Value frameworks = json::Value::object();
    frameworks["SOC2_Type_II"] = chain.valid ? kPass : kFail;
    frameworks["NIST_AI_RMF"] = kImplemented;
    frameworks["ISO_27001_2022"] = chain.valid ? kConformant : kNonConformant;
    doc["frameworks"] = std::move(frameworks);
    json::Value metrics = json::Value::object();
    metrics["sessions_total"] = sessions.total;
    metrics["sessions_active"] = sessions.live;
    metrics["sessions_privileged"] = sessions.privileged;
    metrics["events_last_hour"] = events_last_hour;
    metrics["threats_last_24h"] = threats_last_24h;
    metrics["audit_chain_valid"] = chain.valid;
    metrics["intent_diffs_total"] = ev.intent_diff_count();
    metrics["jit_grants_total"] = sessions.jit_grants;
    doc["metrics"] = std::move(metrics);
    return doc;
}

json::Value soc2_document(const ApiState& state) {
    Evidence ev(state);
    json::Value doc = report_head("SOC 2 Type II");
    const audit::ChainVerdict chain = ev.chain();
    const uint64_t audit_entries = ev.audit_entry_count();
    const SessionFigures sessions = ev.sessions();

    json::Value controls = json::Value::object();
    {
        json::Value e = json::Value::object();
        e["total_sessions"] = sessions.total;
        e["active_sessions"] = sessions.live;
        e["privileged_sessions"] = sessions.privileged;
        e["jit_provisions"] = sessions.jit_grants;
        controls["CC6_1_logical_access"] =
            item("control", "Logical and physical access to the system is restricted to authorized users.",
                 std::move(e), sessions.privileged == 0 ? kPass : kReview);
    }
    {
        json::Value e = json::Value::object();
        e["audit_log_entries"] = audit_entries;
        e["chain_integrity"] = chain.valid;
        e["first_invalid_seq"] = optional_seq(chain.first_invalid_seq);
        controls["CC6_2_user_identification"] =
            item("control", "Prior to issuing credentials, subjects are registered and authorized.", std::move(e),
                 chain.valid ? kPass : kFail);
    }
    {
        json::Value e = json::Value::object();
        e["terminated_sessions"] = sessions.ended;
        e["resolved_escalations"] = sessions.resolved_escalations;
        controls["CC6_3_access_removal"] =
            item("control", "Access is removed when no longer required.", std::move(e), kPass);
    }
    {
        json::Value e = json::Value::object();
        e["events_in_last_hour"] = ev.window(kHourSecs).events;
        e["threats_detected"] = ev.window(kDaySecs).denied;
        controls["CC7_2_monitoring"] = item("control", "The system is monitored to detect anomalies.", std::move(e),
                                            ev.timeline_unreadable() ? kReview : kPass);
    }
    doc["controls"] = std::move(controls);

    json::Value integrity = json::Value::object();
    integrity["valid"] = chain.valid;
    integrity["entry_count"] = audit_entries;
    doc["audit_log_integrity"] = std::move(integrity);
    return doc;
}

json::Value nist_document(const ApiState& state) {
    Evidence ev(state);
    json::Value doc = report_head("NIST AI RMF 1.0");
    std::set<std::string> agent_types;
    const SessionFigures sessions = ev.sessions(&agent_types);
    const uint64_t audit_entries = ev.audit_entry_count();
    const audit::ChainVerdict chain = ev.chain();

    json::Value functions = json::Value::object();
    {
        json::Value e = json::Value::object();
        e["policy_rules_active"] = ev.skill_policies_active();
        e["intent_policy_enabled"] = ev.intent_policy_enforcing();
        e["audit_log_integrity"] = chain.valid;
        functions["GOVERN"] =
            item("description", "Organizational practices for AI risk management.", std::move(e), kImplemented);
    }
    {
        json::Value e = json::Value::object();
        e["session_count"] = sessions.total;
        json::Value types = json::Value::array();
        for (const auto& t : agent_types) types.push_back(t);
        e["agent_types"] = std::move(types);
        e["privileged_sessions"] = sessions.privileged;
        functions["MAP"] = item("description", "Identifies and classifies AI risks.", std::move(e), kImplemented);
    }
    {
        json::Value e = json::Value::object();
        e["events_tracked"] = audit_entries;
        e["escalation_requests"] = sessions.escalations;
        e["intent_diffs"] = ev.intent_diff_count();
        functions["MEASURE"] = item("description", "Analyzes and assesses AI risks.", std::move(e), kImplemented);
    }
    {
        json::Value e = json::Value::object();
        e["jit_grants_total"] = sessions.jit_grants;
        e["blocks_enforced"] = ev.window(kDaySecs).denied;
        e["escalations_resolved"] = sessions.resolved_escalations;
        functions["MANAGE"] = item("description", "Prioritizes and treats AI risks.", std::move(e), kImplemented);
    }
    doc["functions"] = std::move(functions);
    return doc;
}

json::Value iso27001_document(const ApiState& state) {
    Evidence ev(state);
    json::Value doc = report_head("ISO/IEC 27001:2022");
    const SessionFigures sessions = ev.sessions();
    const audit::ChainVerdict chain = ev.chain();

    json::Value clauses = json::Value::object();
    {
        json::Value e = json::Value::object();
        e["active_sessions"] = sessions.live;
        e["session_jit_total"] = sessions.jit_grants;
        e["network_mode"] = network_mode_name(ev.network_mode());
        clauses["A_5_15_access_control"] =
            item("clause", "Access to information and associated assets should be controlled.", std::move(e),
                 kConformant);
    }
    {
        json::Value e = json::Value::object();
        e["audit_entries"] = ev.audit_entry_count();
        e["chain_valid"] = chain.valid;
        e["first_invalid"] = optional_seq(chain.first_invalid_seq);
        clauses["A_8_15_logging"] =
            item("clause", "Logs recording user activities and events should be produced, stored and protected.",
                 std::move(e), chain.valid ? kConformant : kNonConformant);
    }
    {
        json::Value e = json::Value::object();
        e["events_24h"] = ev.window(kDaySecs).events;
        e["threats_24h"] = ev.window(kDaySecs).denied;
        e["intent_diffs"] = ev.intent_diff_count();
        clauses["A_8_16_monitoring"] = item("clause", "Networks, systems and applications should be monitored.",
                                            std::move(e), ev.timeline_unreadable() ? kNonConformant : kConformant);
    }
    {
        json::Value e = json::Value::object();
        e["privileged_sessions"] = sessions.privileged;
        e["terminated"] = sessions.ended;
        clauses["A_5_18_access_rights"] =
            item("clause", "Access rights to information should be provisioned and de-provisioned.", std::move(e),
                 kConformant);
    }
    doc["clauses"] = std::move(clauses);
    return doc;
}

// The handlers read nothing from the request: no query, no body.

Reply compliance_summary(const ApiState& state, Request& req) {
    auto work = [&state]() -> Response { return json_reply(compliance_summary_document(state)); };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

Reply compliance_soc2(const ApiState& state, Request& req) {
    auto work = [&state]() -> Response { return json_reply(soc2_document(state)); };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

Reply compliance_nist(const ApiState& state, Request& req) {
    auto work = [&state]() -> Response { return json_reply(nist_document(state)); };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

Reply compliance_iso27001(const ApiState& state, Request& req) {
    auto work = [&state]() -> Response { return json_reply(iso27001_document(state)); };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

}  // namespace hv::api::routes
