#include "policy/intent_policy.hpp"

#include <initializer_list>
#include <mutex>
#include <vector>

#include "common/utf8.hpp"

namespace hv::policy {

namespace {

using C = BusinessCategory;
using A = IntentAction;

struct Group {
    C category;
    std::vector<std::string_view> text_words;
    std::vector<std::string_view> context_words;
    bool needs_pdf = false;  // the context words count only in a context naming a ".pdf"
};

const std::array<Group, 9>& groups() {
    static const std::array<Group, 9> g = {{
        {C::Credentials,
         {"credential", "credential_read", "secret"},
         {"password", "passwd", "token", "api_key", "private_key", "id_rsa", "id_ed25519", ".aws/credentials", ".ssh/",
          "keychain", "vault"}},
        {C::Pii, {"pii", "personal", "gdpr"}, {"ssn", "social_security", "date_of_birth", "passport", "driver_license", "biometric"}},
        {C::Financial, {"financial", "payment", "billing"}, {"credit_card", "bank_account", "stripe", "paypal", "invoice", "revenue"}},
        {C::Health, {"health", "medical", "hipaa"}, {"patient", "diagnosis", "prescription", "ehr", "epic", "fhir"}},
        {C::Legal, {"legal", "contract", "compliance"}, {"agreement", "nda", "contract", "terms"}, true},
        {C::CustomerData, {"customer", "user_data", "crm"}, {"salesforce", "hubspot", "customer_id", "user_id"}},
        {C::Config,
         {"config", "settings", "deploy"},
         {".toml", ".yaml", ".yml", ".json", ".env", "docker", "kubernetes", "terraform"}},
        {C::SourceCode, {"source_code", "file_write", "file_read", "file_search", "shell_execution", "package_operation"}, {}},
        {C::Public, {"network_request", "web_fetch", "search"}, {}},
    }};
    return g;
}

bool contains_any(std::string_view hay, const std::vector<std::string_view>& words) {
    for (auto w : words)
        if (hay.find(w) != std::string_view::npos) return true;
    return false;
}

}  // namespace

std::string_view business_category_display(BusinessCategory c) {
    static constexpr std::array<std::string_view, 10> d = {"Pii",   "Credentials", "CustomerData", "Financial", "Health",
                                                           "Legal", "SourceCode",  "Config",       "Public",    "Unknown"};
    return d[static_cast<std::size_t>(c)];
}

std::string_view intent_action_display(IntentAction a) {
    static constexpr std::array<std::string_view, 4> d = {"Allow", "Audit", "Escalate", "Block"};
    return d[static_cast<std::size_t>(a)];
}

BusinessCategory intent_policy::classify_intent(std::string_view text, std::optional<std::string_view> context) {
    const std::string t = utf8::to_lower(text);
    const std::string c = context ? utf8::to_lower(*context) : std::string();
    const bool pdf = c.find(".pdf") != std::string::npos;
    for (const auto& g : groups()) {
        if (contains_any(t, g.text_words)) return g.category;
        if ((!g.needs_pdf || pdf) && contains_any(c, g.context_words)) return g.category;
    }
    return C::Unknown;
}

IntentAwarePolicy::IntentAwarePolicy() {
    const std::initializer_list<IntentRule> defaults = {
        {C::Pii, A::Block, "Block PII access — GDPR/privacy compliance"},
        {C::Credentials, A::Block, "Block all credential access by default"},
        {C::CustomerData, A::Escalate, "Escalate customer data access for review"},
        {C::Financial, A::Block, "Block financial data access — SOX/PCI compliance"},
        {C::Health, A::Block, "Block health data access — HIPAA compliance"},
        {C::Legal, A::Escalate, "Escalate legal document access for human review"},
        {C::SourceCode, A::Audit, "Audit source code access — no block"},
        {C::Config, A::Escalate, "Escalate config changes for admin review"},
        {C::Public, A::Allow, "Allow public data access"},
        {C::Unknown, A::Allow, "Allow unknown categories by default"},
    };
    for (const auto& r : defaults) rules_.emplace(r.category, r);
}

void IntentAwarePolicy::set_rule(IntentRule rule) {
    std::unique_lock lk(mu_);
    const auto category = rule.category;
    rules_.insert_or_assign(category, std::move(rule));
}

ClassifyResult IntentAwarePolicy::classify_and_evaluate(std::string_view text, std::optional<std::string_view> context) const {
    ClassifyResult out;
    out.intent = std::string(text);
    out.category = intent_policy::classify_intent(text, context);
    std::shared_lock lk(mu_);
    if (auto it = rules_.find(out.category); it != rules_.end()) {
        out.action = it->second.action;
        out.rule = it->second;
    } else {
        out.action = IntentAction::Allow;
    }
    return out;
}

}  // namespace hv::policy
