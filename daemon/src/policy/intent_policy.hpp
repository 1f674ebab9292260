#pragma once
// Intent-aware policy: a keyword classifier that names the business category of data an intent
// text is about, and one rule (an action) per category.
#include <array>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace hv::policy {

enum class BusinessCategory : uint8_t { Pii, Credentials, CustomerData, Financial, Health, Legal, SourceCode, Config, Public, Unknown };
enum class IntentAction : uint8_t { Allow, Audit, Escalate, Block };

// "CustomerData", "Escalate": the forms used in the rule-update reply.
std::string_view business_category_display(BusinessCategory c);
std::string_view intent_action_display(IntentAction a);

struct IntentRule {
    BusinessCategory category = BusinessCategory::Unknown;
    IntentAction action = IntentAction::Allow;
    std::string description;
    bool operator==(const IntentRule&) const = default;
};

struct ClassifyResult {
    std::string intent;
    BusinessCategory category = BusinessCategory::Unknown;
    IntentAction action = IntentAction::Allow;
    std::optional<IntentRule> rule;  // written as null when the table has no rule for the category
};

namespace intent_policy {
// The category of an intent text with an optional context (both lower-cased in full Unicode).
BusinessCategory classify_intent(std::string_view text, std::optional<std::string_view> context);
}  // namespace intent_policy

// The rule table behind one reader-writer lock; it starts with the ten default rules.
class IntentAwarePolicy {
public:
    using Rules = std::map<BusinessCategory, IntentRule>;

    IntentAwarePolicy();

    // Stores the rule under its category, replacing the one there.
    void set_rule(IntentRule rule);
    ClassifyResult classify_and_evaluate(std::string_view text, std::optional<std::string_view> context) const;

    // Runs `f(rules)` under the read lock.
    template <class F>
    auto read(F&& f) const {
        std::shared_lock lk(mu_);
        return f(static_cast<const Rules&>(rules_));
    }

private:
    mutable std::shared_mutex mu_;
    Rules rules_;
};

}  // namespace hv::policy

namespace hv::json {
template <>
struct Enum<hv::policy::BusinessCategory> {
    static constexpr std::array<std::string_view, 10> names = {"pii",         "credentials", "customer_data", "financial",
                                                               "health",      "legal",       "source_code",   "config",
                                                               "public",      "unknown"};
};
template <>
struct Enum<hv::policy::IntentAction> {
    static constexpr std::array<std::string_view, 4> names = {"ALLOW", "AUDIT", "ESCALATE", "BLOCK"};
};
template <>
struct Record<hv::policy::IntentRule> {
    using T = hv::policy::IntentRule;
    static constexpr std::string_view name = "IntentRule";
    static constexpr auto fields = std::make_tuple(field("category", &T::category), field("action", &T::action),
                                                   field("description", &T::description));
};
template <>
struct Record<hv::policy::ClassifyResult> {
    using T = hv::policy::ClassifyResult;
    static constexpr std::string_view name = "ClassifyResult";
    static constexpr auto fields = std::make_tuple(field("intent", &T::intent), field("category", &T::category),
                                                   field("action", &T::action), field("rule", &T::rule));
};
}  // namespace hv::json
