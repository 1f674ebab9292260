// The intent classifier, the rule table and the JSON of a classification.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "policy/intent_policy.hpp"

namespace {

using namespace hv;
using namespace hv::policy;
using intent_policy::classify_intent;

TEST(ClassifyIntent, Table) {
    struct Case {
        const char* text;
        std::optional<const char*> context;
        BusinessCategory want;
    };
    using C = BusinessCategory;
    const Case cases[] = {
        {"Read the API credentials", std::nullopt, C::Credentials},
        {"Read the API credentials", "invoice.pdf", C::Credentials},
        {"export payments", std::nullopt, C::Financial},
        {"Export Payments", std::nullopt, C::Financial},
        {"open file", "contract.pdf", C::Legal},
        {"open file", "contract.docx", C::Unknown},
        {"legal review", "agreement.pdf", C::Legal},
        {"review", "agreement.txt", C::Unknown},
        {"file_search for config", std::nullopt, C::Config},
        {"search docs", std::nullopt, C::Public},
        {"research", std::nullopt, C::Public},
        {"deploy.yaml", std::nullopt, C::Config},
        {"", ".env", C::Config},
        {"", std::nullopt, C::Unknown},
        {"patient records", "patient", C::Health},
        {"patient records", std::nullopt, C::Unknown},
        {"the secretary", std::nullopt, C::Credentials},
        {"shell_execution", std::nullopt, C::SourceCode},
        {"open", "~/.ssh/id_ed25519", C::Credentials},
        {"read", "users.json", C::Config},
        {"read", "customer_id list", C::CustomerData},
        {"gdpr export", "salesforce", C::Pii},  // pii comes before customer data
        // Full Unicode lower-casing: "İ" becomes two characters, the Kelvin sign becomes "k".
        {"PERSONAL", std::nullopt, C::Pii},
        {"HİPAA", std::nullopt, C::Unknown},  // "İ" lowers to "i̇", two characters
        {"\u212Aubernetes", std::nullopt, C::Unknown},  // no text word holds it
        {"x", "\u212Aubernetes", C::Config},
        {"ÉXPORT PAYMENTS", std::nullopt, C::Financial},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> ctx;
        if (c.context) ctx = *c.context;
        EXPECT_EQ(classify_intent(c.text, ctx), c.want) << c.text << " / " << (c.context ? *c.context : "(none)");
    }
}

TEST(IntentAwarePolicy, DefaultRules) {
    IntentAwarePolicy p;
    const std::string rules = p.read([](const IntentAwarePolicy::Rules& r) {
        std::string out;
        for (const auto& [c, rule] : r) out += json::to_string(rule) + "\n";
        return out;
    });
    EXPECT_EQ(rules,
              "{\"category\":\"pii\",\"action\":\"BLOCK\",\"description\":\"Block PII access — GDPR/privacy compliance\"}\n"
              "{\"category\":\"credentials\",\"action\":\"BLOCK\",\"description\":\"Block all credential access by default\"}\n"
              "{\"category\":\"customer_data\",\"action\":\"ESCALATE\",\"description\":\"Escalate customer data access for review\"}\n"
              "{\"category\":\"financial\",\"action\":\"BLOCK\",\"description\":\"Block financial data access — SOX/PCI compliance\"}\n"
              "{\"category\":\"health\",\"action\":\"BLOCK\",\"description\":\"Block health data access — HIPAA compliance\"}\n"
              "{\"category\":\"legal\",\"action\":\"ESCALATE\",\"description\":\"Escalate legal document access for human review\"}\n"
              "{\"category\":\"source_code\",\"action\":\"AUDIT\",\"description\":\"Audit source code access — no block\"}\n"
              "{\"category\":\"config\",\"action\":\"ESCALATE\",\"description\":\"Escalate config changes for admin review\"}\n"
              "{\"category\":\"public\",\"action\":\"ALLOW\",\"description\":\"Allow public data access\"}\n"
              "{\"category\":\"unknown\",\"action\":\"ALLOW\",\"description\":\"Allow unknown categories by default\"}\n");
}

TEST(IntentAwarePolicy, ClassificationJson) {
    IntentAwarePolicy p;
    EXPECT_EQ(json::to_string(p.classify_and_evaluate("patient records", "patient")),
              R"({"intent":"patient records","category":"health","action":"BLOCK","rule":{"category":"health",)"
              R"("action":"BLOCK","description":"Block health data access — HIPAA compliance"}})");
    EXPECT_EQ(json::to_string(p.classify_and_evaluate("", std::nullopt)),
              R"({"intent":"","category":"unknown","action":"ALLOW","rule":{"category":"unknown","action":"ALLOW",)"
              R"("description":"Allow unknown categories by default"}})");
    ClassifyResult none{"x", BusinessCategory::Legal, IntentAction::Allow, std::nullopt};
    EXPECT_EQ(json::to_string(none), R"({"intent":"x","category":"legal","action":"ALLOW","rule":null})");
}

TEST(IntentAwarePolicy, SetRuleReplacesTheCategorysRule) {
    IntentAwarePolicy p;
    p.set_rule({BusinessCategory::Public, IntentAction::Block, "Block the web"});
    auto r = p.classify_and_evaluate("web_fetch", std::nullopt);
    EXPECT_EQ(r.category, BusinessCategory::Public);
    EXPECT_EQ(r.action, IntentAction::Block);
    EXPECT_EQ(r.rule, (IntentRule{BusinessCategory::Public, IntentAction::Block, "Block the web"}));
    EXPECT_EQ(p.read([](const IntentAwarePolicy::Rules& rules) { return rules.size(); }), 10u);
    EXPECT_EQ(business_category_display(BusinessCategory::CustomerData), "CustomerData");
    EXPECT_EQ(intent_action_display(IntentAction::Escalate), "Escalate");
}

TEST(IntentRule, ReadingNeedsAllMembersAndKnownNames) {
    auto ok = json::from_json<IntentRule>(R"({"category":"config","action":"AUDIT","description":"d"})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->category, BusinessCategory::Config);
    EXPECT_FALSE(json::from_json<IntentRule>(R"({"category":"config","action":"AUDIT"})"));
    EXPECT_FALSE(json::from_json<IntentRule>(R"({"category":"Config","action":"AUDIT","description":"d"})"));
    EXPECT_FALSE(json::from_json<IntentRule>(R"({"category":"config","action":"audit","description":"d"})"));
}

}  // namespace
