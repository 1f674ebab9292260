// The in-memory policy routes on the in-process API: the policy bundle, the network switches, the
// intent rules, the DLP switches and redaction, the observer's session policies and profiles,
// with the real engines and audit log of the server fixture.
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "analyzer/observer.hpp"
#include "audit/audit.hpp"
#include "policy/acl.hpp"
#include "policy/intent_policy.hpp"
#include "policy/network.hpp"
#include "secrets/dlp.hpp"
#include "server_fixture.hpp"

namespace hv::test {
namespace {

constexpr const char* kReadOnlyDenied = "This token is read-only; a full-scope token is required to modify policy";

std::vector<std::string> keys_of(const json::Value& v) {
    std::vector<std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
    return out;
}

class PolicyStateRoutes : public ApiRoutesTest {
protected:
    // The payloads of the audit entries, one JSON text per line; every entry is a policy change.
    std::string audit_payloads() {
        std::string out;
        for (const auto& e : api_->audit_entries()) {
            EXPECT_EQ(e.entry_type, audit::AuditEntryType::PolicyChange);
            out += json::dump(e.payload) + "\n";
        }
        return out;
    }
    std::string network() { return api_->get("/api/v1/network").body; }
};

// ---- network ----

TEST_F(PolicyStateRoutes, NetworkWritesAuditsAndReadsBack) {
    EXPECT_EQ(network(), R"({"mode":"low","enforce":"enforce"})");
    struct Case {
        const char* body;
        const char* reply;
        const char* audit;  // the entries this request adds
    } cases[] = {
        {"{}", R"({"ok":true,"mode":"low","enforce":"enforce"})", ""},
        {R"({"mode":null,"enforce":null})", R"({"ok":true,"mode":"low","enforce":"enforce"})", ""},
        {R"({"mode":"high"})", R"({"ok":true,"mode":"high","enforce":"enforce"})",
         "{\"action\":\"set_network_mode\",\"mode\":\"high\"}\n"},
        {R"({"enforce":"observe","other":[1]})", R"({"ok":true,"mode":"high","enforce":"observe"})",
         "{\"action\":\"set_enforce_mode\",\"mode\":\"observe\"}\n"},
        // Both: the strictness first; an unchanged value is still written and audited.
        {R"({"enforce":"observe","mode":"medium"})", R"({"ok":true,"mode":"medium","enforce":"observe"})",
         "{\"action\":\"set_network_mode\",\"mode\":\"medium\"}\n{\"action\":\"set_enforce_mode\",\"mode\":\"observe\"}\n"},
        {R"({"enforce":"enforce"})", R"({"ok":true,"mode":"medium","enforce":"enforce"})",
         "{\"action\":\"set_enforce_mode\",\"mode\":\"enforce\"}\n"},
    };
    std::string expected_audit;
    for (const auto& c : cases) {
        auto r = api_->post("/api/v1/network", c.body);
        EXPECT_EQ(r.status, 200u) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
        EXPECT_EQ(r.header("content-type"), "application/json");
        expected_audit += c.audit;
        EXPECT_EQ(audit_payloads(), expected_audit) << c.body;
    }
    EXPECT_EQ(network(), R"({"mode":"medium","enforce":"enforce"})");
    EXPECT_EQ(api_->network_policy->mode(), NetworkMode::Medium);
}

TEST_F(PolicyStateRoutes, NetworkRefusesBadTextsWholly) {
    ASSERT_EQ(api_->post("/api/v1/network", R"({"mode":"high"})").status, 200u);
    const std::string before = audit_payloads();
    struct Case {
        const char* body;
        const char* reply;
    } cases[] = {
        {R"({"mode":"Medium"})",
         "Failed to deserialize the JSON body into the target type: mode: unknown variant `Medium`, expected one of "
         "`low`, `medium`, `high` at line 1 column 16"},
        {R"({"mode":"low","enforce":"Observe"})", nullptr},
        {R"({"mode":"HIGH"})", nullptr},
        {R"({"mode":"low","mode":"low"})", nullptr},
        {R"({"enforce":"observe","enforce":"observe"})", nullptr},
    };
    for (const auto& c : cases) {
        auto r = api_->post("/api/v1/network", c.body);
        EXPECT_EQ(r.status, 422u) << c.body;
        if (c.reply) {
            EXPECT_EQ(r.body, c.reply);
        }
    }
    // A number or a literal where a variant name belongs is a data error (422); a cut body is not.
    for (const char* b : {R"({"mode":2})", R"({"enforce":true})"})
        EXPECT_EQ(api_->post("/api/v1/network", b).status, 422u) << b;
    EXPECT_EQ(api_->post("/api/v1/network", "{\"mode\":").status, 400u);
    EXPECT_EQ(api_->call("POST", "/api/v1/network", R"({"mode":"low"})", false).status, 415u);
    EXPECT_EQ(network(), R"({"mode":"high","enforce":"enforce"})");
    EXPECT_EQ(audit_payloads(), before);
}

// A value of the wrong JSON type for a typed member is a data error (422) on every route that reads
// a typed body, enumeration members included; a body that is not JSON stays a syntax error (400).
TEST_F(PolicyStateRoutes, WrongTypedMembersAre422OnEveryTypedRoute) {
    const std::string sid = api_->create();
    struct Member {
        std::string path;
        const char* base;  // a body that the route accepts
        const char* member;
        const char* expected;
        bool optional;  // null means absent
    };
    const std::vector<Member> members = {
        {"/api/v1/network", "{}", "mode", "string or map", true},
        {"/api/v1/network", "{}", "enforce", "string or map", true},
        {"/api/v1/intent-policy", R"({"category":"pii","action":"BLOCK","description":"d"})", "category", "string or map", false},
        {"/api/v1/intent-policy", R"({"category":"pii","action":"BLOCK","description":"d"})", "action", "string or map", false},
        {"/api/v1/intent-policy", R"({"category":"pii","action":"BLOCK","description":"d"})", "description", "a string", false},
        {"/api/v1/intent-policy/classify", R"({"intent":"x"})", "intent", "a string", false},
        {"/api/v1/intent-policy/classify", R"({"intent":"x"})", "context", "a string", true},
        {"/api/v1/sessions", R"({"actor":"me"})", "actor", "a string", false},
        {"/api/v1/sessions/" + sid + "/escalate", R"({"tool_name":"t","reason":"r"})", "tool_name", "a string", false},
        {"/api/v1/escalations/none/resolve", R"({"approved":true})", "approved", "a boolean", false},
        {"/api/v1/sessions/" + sid + "/jit", R"({"scope":"/tmp"})", "scope", "a string", false},
        {"/api/v1/sessions/" + sid + "/events", R"({"process":"p","target":"t","allowed":true})", "allowed", "a boolean", false},
        {"/api/v1/sessions/" + sid + "/events", R"({"process":"p","target":"t","allowed":true})", "kind", "a string", true},
        {"/api/v1/policy", R"({"action":"x","value":1})", "action", "a string", false},
        {"/api/v1/policy/quick-action", R"({"action":"block","target":"t","scope":"path"})", "target", "a string", false},
        {"/api/v1/sessions/" + sid + "/policy", R"({"class":"file_read","action":"allow"})", "class", "a string", false},
    };
    struct Value {
        const char* json;
        const char* found;
    };
    for (const auto& m : members) {
        const bool boolean = std::string_view(m.expected) == "a boolean";
        const Value values[] = {{"5", "integer `5`"},
                                {"null", "null"},
                                {"[1]", "sequence"},
                                boolean ? Value{R"("yes")", R"(string "yes")"} : Value{"true", "boolean `true`"}};
        for (const auto& v : values) {
            json::Value body = json::Value::parse(m.base);
            body[m.member] = json::Value::parse(v.json);
            const auto r = api_->post(m.path, json::dump(body));
            const std::string what = m.path + " " + json::dump(body);
            if (m.optional && std::string_view(v.json) == "null") {
                EXPECT_LT(r.status, 400u) << what << "\n" << r.body;
                continue;
            }
            EXPECT_EQ(r.status, 422u) << what << "\n" << r.body;
            const std::string want = std::string("Failed to deserialize the JSON body into the target type: ") + m.member +
                                     ": invalid type: " + v.found + ", expected " + m.expected + " at line 1 column ";
            EXPECT_EQ(r.body.substr(0, want.size()), want) << what;
        }
    }
    for (const char* b : {R"({"mode":})", R"({"mode":tru})", R"({"mode" 5})"})
        EXPECT_EQ(api_->post("/api/v1/network", b).status, 400u) << b;
    EXPECT_EQ(api_->post("/api/v1/network", R"({"mode":})").body,
              "Failed to parse the request body as JSON: mode: expected value at line 1 column 9");
    EXPECT_EQ(network(), R"({"mode":"low","enforce":"enforce"})");
}

// Route writes racing direct writes of the same object (as the socket's requests make them):
// every reply is whole and every change leaves exactly one entry.
TEST_F(PolicyStateRoutes, NetworkRacingWritersLeaveOneEntryPerChange) {
    constexpr int kPerThread = 20;
    const std::regex reply(R"re(\{"ok":true,"mode":"(low|medium|high)","enforce":"(enforce|observe)"\})re");
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const char* body = (i + t) % 2 ? R"({"mode":"medium","enforce":"observe"})" : R"({"mode":"high"})";
                auto r = api_->post("/api/v1/network", body);
                if (r.status != 200 || !std::regex_match(r.body, reply)) ++bad;
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            api_->network_policy->set_mode(i % 2 ? NetworkMode::Low : NetworkMode::High);
            api_->network_policy->set_enforce_mode(i % 2 ? EnforceMode::Enforce : EnforceMode::Observe);
        }
    });
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    // 3 threads × 20 requests, half of them with two members.
    EXPECT_EQ(api_->audit_entries().size(), 3u * kPerThread * 3 / 2);
    EXPECT_TRUE(api_->audit->verify_chain().valid);
}

// ---- bundle ----

TEST_F(PolicyStateRoutes, BundleCarriesAclAndModesInOrder) {
    policy::SkillPolicy p;
    p.skill = "zeta";
    p.author = "t";
    p.network.deny.append("evil.example");
    api_->acl->insert_policy("zeta", p);
    p.skill = "alpha";
    api_->acl->insert_policy("alpha", p);
    ASSERT_EQ(api_->post("/api/v1/policy", R"({"action":"set_enforce","value":false})").status, 200u);
    ASSERT_EQ(api_->post("/api/v1/network", R"({"enforce":"observe"})").status, 200u);

    auto r = api_->get("/api/v1/policy/bundle");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers_named("content-type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"halvorin-policy-bundle.json\"");
    EXPECT_EQ(r.header("content-disposition")->size(), 50u);
    const auto v = body_of(r);
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"bundle_version", "product", "generated_at", "manifest", "network", "acl"}));
    EXPECT_EQ(json::dump(v["manifest"]), R"({"name":"halvorin-policy-bundle","version":"0.1.0"})");
    EXPECT_EQ(json::dump(v["network"]), R"({"mode":"low","enforce":"observe"})");
    EXPECT_EQ(keys_of(v["acl"]), (std::vector<std::string>{"default_deny", "skill_policies"}));
    EXPECT_EQ(v["acl"]["default_deny"], false);
    EXPECT_EQ(keys_of(v["acl"]["skill_policies"]), (std::vector<std::string>{"alpha", "zeta"}));
    EXPECT_EQ(json::dump(v["acl"]["skill_policies"]["alpha"]),
              R"({"skill":"alpha","author":"t","files":{"read":[],"write":[],"deny":[]},"network":{"allow":[],"deny":["evil.example"]},"process":{"spawn":[],"deny":[]}})");
    EXPECT_TRUE(r.body.starts_with(R"({"bundle_version":"1.0","product":"Halvorin Security","generated_at":")")) << r.body;
    const std::string at = v["generated_at"].get<std::string>();
    EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)"))) << at;

    // The read-only token exports too; the switch back shows at once.
    ASSERT_EQ(api_->post("/api/v1/policy", R"({"action":"set_enforce","value":true})").status, 200u);
    r = api_->call("GET", "/api/v1/policy/bundle", {}, true, &api_->read_only);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(body_of(r)["acl"]["default_deny"], true);
}

TEST_F(PolicyStateRoutes, BundleOfAnEmptyAcl) {
    const auto v = body_of(api_->get("/api/v1/policy/bundle"));
    EXPECT_EQ(json::dump(v["acl"]), R"({"default_deny":true,"skill_policies":{}})");
    EXPECT_EQ(json::dump(v["network"]), R"({"mode":"low","enforce":"enforce"})");
}

TEST_F(PolicyStateRoutes, PolicyUpdateNeedsValueButTakesNull) {
    EXPECT_EQ(api_->post("/api/v1/policy", R"({"action":"block_domain"})").status, 422u);
    EXPECT_TRUE(api_->audit_entries().empty());
    auto r = api_->post("/api/v1/policy", R"({"action":"block_domain","value":null})");
    EXPECT_EQ(r.body, R"({"ok":true,"message":"Domain '' blocked"})");
    EXPECT_EQ(audit_payloads(), "{\"action\":\"block_domain\",\"value\":\"\"}\n");
}

// ---- intent policy ----

TEST_F(PolicyStateRoutes, IntentRulesListedReplacedAndAudited) {
    auto v = body_of(api_->get("/api/v1/intent-policy"));
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"rule_count", "rules"}));
    EXPECT_EQ(v["rule_count"], 10);
    ASSERT_EQ(v["rules"].size(), 10u);
    EXPECT_EQ(json::dump(v["rules"][1]),
              R"({"category":"credentials","action":"BLOCK","description":"Block all credential access by default"})");

    auto r = api_->post("/api/v1/intent-policy", R"({"category":"source_code","action":"BLOCK","description":"d"})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "{\"ok\":true,\"message\":\"Rule for SourceCode updated \u2192 Block\"}");
    r = api_->post("/api/v1/intent-policy", R"({"category":"customer_data","action":"ALLOW","description":""})");
    EXPECT_EQ(body_of(r)["message"], "Rule for CustomerData updated \u2192 Allow");
    EXPECT_EQ(audit_payloads(),
              "{\"event\":\"intent_policy_updated\",\"category\":\"source_code\",\"action\":\"BLOCK\"}\n"
              "{\"event\":\"intent_policy_updated\",\"category\":\"customer_data\",\"action\":\"ALLOW\"}\n");
    // A second rule for a category replaces the first.
    ASSERT_EQ(api_->post("/api/v1/intent-policy", R"({"category":"source_code","action":"ESCALATE","description":"e"})").status,
              200u);
    v = body_of(api_->get("/api/v1/intent-policy"));
    EXPECT_EQ(v["rule_count"], 10);
    EXPECT_EQ(json::dump(v["rules"][2]), R"({"category":"customer_data","action":"ALLOW","description":""})");
    EXPECT_EQ(json::dump(v["rules"][6]), R"({"category":"source_code","action":"ESCALATE","description":"e"})");
}

TEST_F(PolicyStateRoutes, IntentRuleBadBodiesChangeNothing) {
    const std::string before = api_->get("/api/v1/intent-policy").body;
    const char* bodies[] = {
        R"({"category":"source_code","action":"block","description":"d"})",
        R"({"category":"Pii","action":"BLOCK","description":"d"})",
        R"({"category":"source_code","action":"BLOCK"})",
        R"({"action":"BLOCK","description":"d"})",
        R"({"category":"pii","action":"BLOCK","description":5})",
        R"({"category":"pii","category":"pii","action":"BLOCK","description":"d"})",
    };
    for (const char* b : bodies) EXPECT_EQ(api_->post("/api/v1/intent-policy", b).status, 422u) << b;
    EXPECT_EQ(api_->post("/api/v1/intent-policy", R"({"category":6,"action":"BLOCK","description":"d"})").status, 422u);
    EXPECT_EQ(api_->post("/api/v1/intent-policy", R"({"category":"pii","action":"BLOCK","description":"d"})").status, 200u);
    EXPECT_EQ(api_->post("/api/v1/intent-policy", R"({"category":"Pii"})").body,
              "Failed to deserialize the JSON body into the target type: category: unknown variant `Pii`, expected one "
              "of `pii`, `credentials`, `customer_data`, `financial`, `health`, `legal`, `source_code`, `config`, "
              "`public`, `unknown` at line 1 column 17");
    EXPECT_EQ(api_->audit_entries().size(), 1u);
    EXPECT_NE(api_->get("/api/v1/intent-policy").body, before);
}

TEST_F(PolicyStateRoutes, ClassifyNamesCategoryAndRule) {
    struct Case {
        const char* body;
        const char* reply;
    } cases[] = {
        {R"({"intent":"credential_read"})",
         R"({"intent":"credential_read","category":"credentials","action":"BLOCK","rule":"Block all credential access by default"})"},
        {R"({"intent":"look around","context":"main.tf for Terraform"})",
         R"({"intent":"look around","category":"config","action":"ESCALATE","rule":"Escalate config changes for admin review"})"},
        {R"({"intent":"Update BILLING Config","context":null})",
         R"({"intent":"Update BILLING Config","category":"financial","action":"BLOCK","rule":"Block financial data access — SOX/PCI compliance"})"},
        {R"({"intent":""})", R"({"intent":"","category":"unknown","action":"ALLOW","rule":"Allow unknown categories by default"})"},
    };
    for (const auto& c : cases) {
        auto r = api_->post("/api/v1/intent-policy/classify", c.body);
        EXPECT_EQ(r.status, 200u) << c.body;
        EXPECT_EQ(r.body, c.reply);
    }
    // The rule as it is at the time of the lookup.
    ASSERT_EQ(api_->post("/api/v1/intent-policy", R"({"category":"credentials","action":"AUDIT","description":"x"})").status, 200u);
    EXPECT_EQ(api_->post("/api/v1/intent-policy/classify", R"({"intent":"read a secret"})").body,
              R"({"intent":"read a secret","category":"credentials","action":"AUDIT","rule":"x"})");
    EXPECT_EQ(api_->post("/api/v1/intent-policy/classify", R"({"context":"x"})").status, 422u);
    EXPECT_EQ(api_->post("/api/v1/intent-policy/classify", R"({"intent":7})").status, 422u);
    EXPECT_EQ(api_->audit_entries().size(), 1u);
}

// ---- DLP ----

TEST_F(PolicyStateRoutes, DlpConfigBodiesInTheirOrder) {
    struct Case {
        const char* body;
        const char* pii;  // the reply's "pii" after the request
    } cases[] = {
        {"{}", R"({"ssn":true,"credit_card":true,"email":true,"phone":true,"ip_address":false,"action":"block"})"},
        {"[1,2]", R"({"ssn":true,"credit_card":true,"email":true,"phone":true,"ip_address":false,"action":"block"})"},
        {R"({"action":"toggle_pii","pii_type":"email","enabled":false})",
         R"({"ssn":true,"credit_card":true,"email":false,"phone":true,"ip_address":false,"action":"block"})"},
        // A non-boolean "enabled" counts as true.
        {R"({"action":"toggle_pii","pii_type":"email","enabled":"no"})",
         R"({"ssn":true,"credit_card":true,"email":true,"phone":true,"ip_address":false,"action":"block"})"},
        {R"({"action":"toggle_pii","pii_type":"ip"})",
         R"({"ssn":true,"credit_card":true,"email":true,"phone":true,"ip_address":false,"action":"block"})"},
        {R"({"action":"toggle_pii"})",
         R"({"ssn":true,"credit_card":true,"email":true,"phone":true,"ip_address":false,"action":"block"})"},
        {R"({"pii":{"ssn":false,"phone":"no","ip_address":true},"pii_action":"redact"})",
         R"({"ssn":false,"credit_card":true,"email":true,"phone":true,"ip_address":true,"action":"redact"})"},
        // The "pii" object wins over the toggle; any action text but "redact" is block.
        {R"({"action":"toggle_pii","pii_type":"ssn","enabled":true,"pii":{"ssn":false},"pii_action":"Redact"})",
         R"({"ssn":false,"credit_card":true,"email":true,"phone":true,"ip_address":true,"action":"block"})"},
        {R"({"pii_action":"redact","pii":[true]})",
         R"({"ssn":false,"credit_card":true,"email":true,"phone":true,"ip_address":true,"action":"redact"})"},
        {R"({"pii_action":5})",
         R"({"ssn":false,"credit_card":true,"email":true,"phone":true,"ip_address":true,"action":"redact"})"},
    };
    for (const auto& c : cases) {
        auto r = api_->post("/api/v1/dlp/config", c.body);
        EXPECT_EQ(r.status, 200u) << c.body;
        const auto v = body_of(r);
        EXPECT_EQ(keys_of(v), (std::vector<std::string>{"ok", "pii", "pii_action"})) << c.body;
        EXPECT_EQ(json::dump(v["pii"]), c.pii) << c.body;
        EXPECT_EQ(v["pii_action"], v["pii"]["action"]) << c.body;
    }
    EXPECT_EQ(api_->get("/api/v1/dlp/config").body,
              R"({"pii":{"ssn":false,"credit_card":true,"email":true,"phone":true,"ip_address":true},"pii_action":"redact"})");
    // Each switch named by a toggle or in "pii" logs; a toggle naming no kind does not.
    EXPECT_EQ(cap_->find("PII redaction toggled").size(), 6u);
    auto actions = cap_->find("PII action mode updated via API");
    ASSERT_EQ(actions.size(), 3u);
    ASSERT_TRUE(actions[1].field("pii_action"));
    EXPECT_EQ(*actions[1].field("pii_action"), "Redact");
    EXPECT_TRUE(api_->audit_entries().empty());
    EXPECT_EQ(api_->post("/api/v1/dlp/config", "{").status, 400u);
    EXPECT_EQ(api_->call("POST", "/api/v1/dlp/config", "{}", false).status, 415u);
}

TEST_F(PolicyStateRoutes, RedactShowsFindingsOfSwitchedOnKinds) {
    const std::string body = R"({"text":"a@x.io b@y.io 123-45-6789"})";
    auto v = body_of(api_->post("/api/v1/dlp/redact", body));
    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"original", "redacted", "count", "details"}));
    EXPECT_EQ(v["original"], "a@x.io b@y.io 123-45-6789");
    EXPECT_EQ(v["count"], 3);
    EXPECT_EQ(json::dump(v["details"]), R"(["ssn:1","email:2"])");
    EXPECT_EQ(v["redacted"].get<std::string>().find("a@x.io"), std::string::npos);

    ASSERT_EQ(api_->post("/api/v1/dlp/config", R"({"action":"toggle_pii","pii_type":"ssn","enabled":false})").status, 200u);
    v = body_of(api_->call("POST", "/api/v1/dlp/redact", body, true, &api_->read_only));
    EXPECT_EQ(v["count"], 2);
    EXPECT_EQ(json::dump(v["details"]), R"(["email:2"])");
    EXPECT_NE(v["redacted"].get<std::string>().find("123-45-6789"), std::string::npos);

    for (const char* b : {"{}", R"({"text":5})", R"({"text":null})", R"(["a@x.io"])", R"("a@x.io")"})
        EXPECT_EQ(api_->post("/api/v1/dlp/redact", b).body, R"({"original":"","redacted":"","count":0,"details":[]})") << b;
    EXPECT_TRUE(cap_->find("PII action mode updated via API").empty());
    EXPECT_TRUE(api_->audit_entries().empty());
}

TEST_F(PolicyStateRoutes, RedactTakesTwoMebibytes) {
    // Just under the body limit: e-mail addresses separated by spaces.
    std::string text;
    const std::string one = "user@example.com ";
    while (text.size() + one.size() + 16 < 2'097'152) text += one;
    const size_t n = text.size() / one.size();
    auto r = api_->post("/api/v1/dlp/redact", R"({"text":")" + text + R"("})");
    ASSERT_EQ(r.status, 200u);
    const auto v = body_of(r);
    EXPECT_EQ(v["count"], n);
    EXPECT_EQ(json::dump(v["details"]), "[\"email:" + std::to_string(n) + "\"]");
    EXPECT_EQ(v["original"].get<std::string>().size(), text.size());
    // One byte over the limit is refused by the body reader.
    EXPECT_EQ(api_->post("/api/v1/dlp/redact", std::string(2'097'153, ' ')).status, 413u);
}

// ---- session policies and profiles ----

TEST_F(PolicyStateRoutes, SessionPolicyRuleReplacedInPlace) {
    const std::string id = api_->create(R"({"actor":"alice","agent_type":"claude"})");
    const std::string path = "/api/v1/sessions/" + id + "/policy";
    auto before = body_of(api_->get(path));
    EXPECT_EQ(keys_of(before), (std::vector<std::string>{"session_id", "agent_type", "profile_label", "profile_description",
                                                         "rules", "declared_scope", "created_at", "updated_at"}));
    EXPECT_EQ(before["profile_label"], "Coding Agent");
    ASSERT_EQ(before["rules"][0]["class"], "file_read");

    auto r = api_->post(path, R"({"class":"file_read","action":"allow_scoped","description":"reads"})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true,"message":"Policy rule updated"})");
    r = api_->post(path, R"({"class":"file_delete","action":"block","patterns":["/tmp/**"]})");
    EXPECT_EQ(r.status, 200u);
    r = api_->post(path, R"({"class":"dns_query","action":"allow_scoped","patterns":["a","b"],"description":null})");
    EXPECT_EQ(r.status, 200u);

    auto after = body_of(api_->get(path));
    EXPECT_EQ(json::dump(after["rules"][0]), R"({"class":"file_read","action":{"allow_scoped":{"patterns":[]}},"description":"reads"})");
    EXPECT_EQ(json::dump(after["rules"][2]), R"({"class":"file_delete","action":"block","description":""})");
    EXPECT_EQ(json::dump(after["rules"][7]), R"({"class":"dns_query","action":{"allow_scoped":{"patterns":["a","b"]}},"description":""})");
    EXPECT_EQ(after["rules"].size(), before["rules"].size());
    for (size_t i : {1u, 3u, 4u, 5u, 6u, 8u, 9u, 10u}) EXPECT_EQ(after["rules"][i], before["rules"][i]) << i;
    EXPECT_EQ(after["created_at"], before["created_at"]);
    EXPECT_GT(*time::parse_rfc3339(after["updated_at"].get<std::string>()),
              *time::parse_rfc3339(before["updated_at"].get<std::string>()));

    std::string expected;
    for (const char* c : {"\"file_read\",\"action\":\"allow_scoped\"", "\"file_delete\",\"action\":\"block\"",
                          "\"dns_query\",\"action\":\"allow_scoped\""})
        expected += "{\"event\":\"observer_policy_update\",\"session_id\":\"" + id + "\",\"class\":" + c + "}\n";
    // The session's creation wrote entries of its own before these three.
    std::string tail;
    for (const auto& e : api_->audit_entries())
        if (e.payload.contains("event") && e.payload["event"] == "observer_policy_update") tail += json::dump(e.payload) + "\n";
    EXPECT_EQ(tail, expected);
}

TEST_F(PolicyStateRoutes, SessionPolicyRefusalsChangeNothing) {
    const std::string id = api_->create();
    const std::string path = "/api/v1/sessions/" + id + "/policy";
    const std::string before = api_->get(path).body;
    const size_t entries = api_->audit_entries().size();
    struct Case {
        std::string target;
        const char* body;
        unsigned status;
        const char* reply;
    } cases[] = {
        {path, R"({"class":"api_key_routing","action":"allow"})", 400,
         R"({"ok":false,"message":"Unknown activity class: api_key_routing"})"},
        {path, R"({"class":"File_Read","action":"allow"})", 400, R"({"ok":false,"message":"Unknown activity class: File_Read"})"},
        {path, R"({"class":"nope","action":"nope"})", 400, R"({"ok":false,"message":"Unknown activity class: nope"})"},
        {path, R"({"class":"file_read","action":"Allow"})", 400, R"({"ok":false,"message":"Unknown action: Allow"})"},
        {path, R"({"class":"file_read","action":"allow","patterns":"x"})", 422, nullptr},
        {path, R"({"action":"allow"})", 422, nullptr},
        {path, R"({"class":"file_read","class":"file_read","action":"allow"})", 422, nullptr},
        {"/api/v1/sessions/unknown/policy", R"({"class":"file_read","action":"allow"})", 404,
         R"({"ok":false,"message":"Session or rule not found"})"},
        {"/api/v1/sessions/%2F/policy", R"({"class":"file_read","action":"allow"})", 404,
         R"({"ok":false,"message":"Session or rule not found"})"},
        {"/api/v1/sessions/%00/policy", R"({"class":"file_read","action":"allow"})", 404,
         R"({"ok":false,"message":"Session or rule not found"})"},
        {"/api/v1/sessions/" + std::string(4096, 'k') + "/policy", R"({"class":"file_read","action":"allow"})", 404,
         R"({"ok":false,"message":"Session or rule not found"})"},
    };
    for (const auto& c : cases) {
        auto r = api_->post(c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " " << c.target.substr(0, 40);
        if (c.reply) {
            EXPECT_EQ(r.body, c.reply);
        }
    }
    for (std::string target : {std::string("unknown"), std::string("%2F"), std::string("%00"), std::string(4096, 'k')}) {
        auto r = api_->get("/api/v1/sessions/" + target + "/policy");
        EXPECT_EQ(r.status, 404u) << target.substr(0, 40);
        EXPECT_EQ(r.body, R"({"ok":false,"message":"No baseline policy for this session"})");
    }
    EXPECT_EQ(api_->get(path).body, before);
    EXPECT_EQ(api_->audit_entries().size(), entries);
}

TEST_F(PolicyStateRoutes, SessionPolicyTakesTenThousandPatterns) {
    const std::string id = api_->create();
    std::string body = R"({"class":"file_write","action":"allow_scoped","patterns":[)";
    for (int i = 0; i < 10'000; ++i) body += (i ? ",\"/p/" : "\"/p/") + std::to_string(i) + "/**\"";
    body += "]}";
    EXPECT_EQ(api_->post("/api/v1/sessions/" + id + "/policy", body).status, 200u);
    auto v = body_of(api_->get("/api/v1/sessions/" + id + "/policy"));
    const auto& patterns = v["rules"][1]["action"]["allow_scoped"]["patterns"];
    ASSERT_EQ(patterns.size(), 10'000u);
    EXPECT_EQ(patterns[9'999], "/p/9999/**");
}

TEST_F(PolicyStateRoutes, ObserverProfiles) {
    auto r = api_->call("GET", "/api/v1/observer/profiles", {}, true, &api_->read_only);
    EXPECT_EQ(r.status, 200u);
    const auto v = body_of(r);
    ASSERT_EQ(v.size(), 3u);
    const char* types[] = {"coding", "research", "default"};
    const char* labels[] = {"Coding Agent", "Research Agent", "Default (Restrictive)"};
    const size_t counts[] = {11, 10, 10};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(keys_of(v[i]), (std::vector<std::string>{"agent_type", "label", "description", "rules"}));
        EXPECT_EQ(v[i]["agent_type"], types[i]);
        EXPECT_EQ(v[i]["label"], labels[i]);
        EXPECT_EQ(v[i]["rules"].size(), counts[i]);
    }
}

// ---- tokens and failed appends ----

TEST_F(PolicyStateRoutes, ReadOnlyTokenReadsAndRedactsButChangesNothing) {
    const std::string id = api_->create();
    const std::string session_path = "/api/v1/sessions/" + id + "/policy";
    const std::string policy_before = api_->get(session_path).body;
    const size_t entries = api_->audit_entries().size();
    struct Route {
        const char* method;
        std::string path;
        const char* body;
    } routes[] = {
        {"GET", "/api/v1/policy/bundle", ""},
        {"GET", "/api/v1/network", ""},
        {"GET", "/api/v1/intent-policy", ""},
        {"GET", "/api/v1/dlp/config", ""},
        {"GET", session_path, ""},
        {"GET", "/api/v1/observer/profiles", ""},
        {"POST", "/api/v1/dlp/redact", R"({"text":"a@x.io"})"},
        {"POST", "/api/v1/policy", R"({"action":"set_enforce","value":false})"},
        {"POST", "/api/v1/network", R"({"mode":"high","enforce":"observe"})"},
        {"POST", "/api/v1/intent-policy", R"({"category":"pii","action":"ALLOW","description":"d"})"},
        {"POST", "/api/v1/intent-policy/classify", R"({"intent":"x"})"},
        {"POST", "/api/v1/dlp/config", R"({"pii":{"ssn":false},"pii_action":"redact"})"},
        {"POST", session_path, R"({"class":"file_read","action":"block"})"},
    };
    for (const auto& rt : routes) {
        const bool reads = std::string_view(rt.method) == "GET" || rt.path == "/api/v1/dlp/redact";
        auto r = api_->call(rt.method, rt.path, rt.body, true, &api_->read_only);
        if (reads) {
            EXPECT_EQ(r.status, 200u) << rt.method << " " << rt.path;
        } else {
            EXPECT_EQ(r.status, 403u) << rt.method << " " << rt.path;
            EXPECT_EQ(r.body, kReadOnlyDenied);
        }
        auto anonymous = http_request(api_->port, rt.method, rt.path, {{"Content-Type", "application/json"}}, rt.body);
        ASSERT_TRUE(anonymous);
        EXPECT_EQ(anonymous->status, 401u) << rt.method << " " << rt.path;
    }
    EXPECT_TRUE(api_->acl->enforce());
    EXPECT_EQ(network(), R"({"mode":"low","enforce":"enforce"})");
    EXPECT_EQ(body_of(api_->get("/api/v1/intent-policy"))["rules"][0]["action"], "BLOCK");
    EXPECT_EQ(api_->get("/api/v1/dlp/config").body,
              R"({"pii":{"ssn":true,"credit_card":true,"email":true,"phone":true,"ip_address":false},"pii_action":"block"})");
    EXPECT_EQ(api_->get(session_path).body, policy_before);
    EXPECT_EQ(api_->audit_entries().size(), entries);
}

}  // namespace
}  // namespace hv::test
