// Analyzer routes: behaviour baselines, the built-in attack patterns, detected attack chains,
// correlated skill threats and the observer's baseline violations.
#include "analyzer/baseline.hpp"
#include "analyzer/correlation.hpp"
#include "analyzer/observer.hpp"
#include "api/body.hpp"
#include "api/routes/helpers.hpp"
#include "api/routes/item_stream.hpp"
#include "api/routes/monitoring.hpp"
#include "api/routes/support.hpp"
#include "api/state.hpp"
#include "skill_correlation/skill_correlation.hpp"


namespace hv::api::routes {
namespace {

constexpr uint64_t kDefaultChainLimit = 100;
constexpr uint64_t kDefaultViolationLimit = 50;
constexpr uint64_t kDefaultCorrelatedLimit = 50;
constexpr uint64_t kCorrelatedLimitCap = 1000;

constexpr std::string_view kBaselineNotFound = "Agent baseline not found";

size_t as_size(uint64_t v) { return static_cast<size_t>(std::min<uint64_t>(v, SIZE_MAX)); }

}  // namespace

Reply list_baselines(const ApiState& state, Request& req) {
    std::vector<analyzer::AgentProfileSummary> profiles;
    if (state.baselines) profiles = state.baselines->profiles();
    co_return req.reply_streamed(array_stream(std::move(profiles)));
}

Reply get_baseline(const ApiState& state, Request& req) {
    auto agent = path_param(req, "agent");
    if (!agent) co_return std::move(agent.error());
    std::optional<analyzer::AgentProfileSummary> profile;
    if (state.baselines) profile = state.baselines->get_profile(*agent);
    if (!profile) co_return op_response(404, false, kBaselineNotFound);
    co_return raw_json(200, json::to_string(*profile));
}

Reply list_attack_patterns(const ApiState& state, Request& req) {
    const std::vector<analyzer::AttackPattern> builtin =
        state.correlation ? std::vector<analyzer::AttackPattern>{} : analyzer::correlation::builtin_patterns();
    const auto& patterns = state.correlation ? state.correlation->patterns() : builtin;
    std::string body = "[";
    for (size_t i = 0; i < patterns.size(); ++i) {
        if (i) body += ',';
        json::append(body, patterns[i]);
    }
    body += ']';
    co_return raw_json(200, std::move(body));
}

Reply get_attack_chains(const ApiState& state, Request& req) {
    auto q = read_query<LimitQuery>(req);
    if (!q) co_return std::move(q.error());
    std::vector<analyzer::AttackChain> chains;
    if (state.correlation) chains = state.correlation->recent_chains(as_size(q->limit.value_or(kDefaultChainLimit)));
    co_return req.reply_streamed(array_stream(std::move(chains)));
}

Reply get_session_attack_chains(const ApiState& state, Request& req) {
    auto id = path_param(req, "session_id");
    if (!id) co_return std::move(id.error());
    auto q = read_query<LimitQuery>(req);
    if (!q) co_return std::move(q.error());
    std::vector<analyzer::AttackChain> chains;
    if (state.correlation)
        chains = state.correlation->chains_for_session(*id, as_size(q->limit.value_or(kDefaultChainLimit)));
    co_return req.reply_streamed(array_stream(std::move(chains)));
}

Reply get_correlated_threats(const ApiState& state, Request& req) {
    auto q = read_query<LimitQuery>(req);
    if (!q) co_return std::move(q.error());
    const uint64_t limit = q->limit ? std::min(*q->limit, kCorrelatedLimitCap) : kDefaultCorrelatedLimit;
    std::vector<skill_correlation::CorrelatedThreat> threats;
    size_t findings = 0;
    std::vector<std::string> categories;
    if (const auto& e = state.skill_correlation) {
        threats = e->recent_threats(as_size(limit));
        findings = e->static_finding_count();
        categories = e->indexed_categories();
    }
    std::string body;
    json::Writer w(body);
    w.begin_object();
    w.key("threats");
    w.begin_array();
    for (const auto& t : threats) {
        w.element();
        json::write(w, t);
    }
    w.end_array();
    w.key("count");
    w.u64(threats.size());
    w.key("static_findings_loaded");
    w.u64(findings);
    w.key("categories_indexed");
    w.begin_array();
    for (const auto& c : categories) {
        w.element();
        w.string(c);
    }
    w.end_array();
    w.end_object();
    co_return raw_json(200, std::move(body));
}

Reply get_observer_violations(const ApiState& state, Request& req) {
    auto q = read_query<LimitQuery>(req);
    if (!q) co_return std::move(q.error());
    std::vector<analyzer::BaselineViolation> violations;
    if (state.observer) violations = state.observer->recent_violations(as_size(q->limit.value_or(kDefaultViolationLimit)));
    co_return req.reply_streamed(array_stream(std::move(violations)));
}

}  // namespace hv::api::routes
