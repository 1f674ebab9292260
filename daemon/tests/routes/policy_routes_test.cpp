// GET and POST /api/v1/policy on the in-process API: real ACL engine and audit log, file blocks
// through the daemon's kernel-rule callback into a command channel the test drains.
#include <string>
#include <vector>

#include "ebpf_loader/command.hpp"
#include "main/kernel_rules.hpp"
#include "policy/acl.hpp"
#include "server_fixture.hpp"
#include "support/ebpf/command_slot.hpp"

namespace hv::test {
namespace {

using ebpf_loader::EbpfCommand;

policy::SkillPolicy skill(std::string name, std::vector<std::string> domains = {}) {
    policy::SkillPolicy p;
    p.skill = std::move(name);
    p.author = "t";
    for (auto& d : domains) p.network.deny.append(std::move(d));
    return p;
}

std::string audit_payloads_text(ApiServer& api) {
    std::string out;
    for (const auto& e : api.audit_entries()) {
        EXPECT_EQ(e.entry_type, audit::AuditEntryType::PolicyChange);
        out += json::dump(e.payload) + "\n";
    }
    return out;
}

class PolicyRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        cap_ = std::make_unique<log::Capture>(true);
        root_ = std::make_unique<ApiRoot>();
        ApiServer::Options opt;
        opt.prepare = [this](api::ApiState& s) {
            s.on_file_block = daemon::make_kernel_rule_callbacks(kernel_.slot).on_file_block;
        };
        api_ = std::make_unique<ApiServer>(std::move(opt));
    }
    void TearDown() override {
        api_.reset();
        root_.reset();
        cap_.reset();
    }
    HttpResponse post(const std::string& action, const std::string& value_json) {
        return api_->post("/api/v1/policy", R"({"action":")" + action + R"(","value":)" + value_json + "}");
    }

    CommandSlotDrain kernel_;
    std::unique_ptr<log::Capture> cap_;
    std::unique_ptr<ApiRoot> root_;
    std::unique_ptr<ApiServer> api_;
};

TEST_F(PolicyRoutes, DangerousFileBlocksAreRefusedUnaudited) {
    kernel_.start();
    api_->acl->insert_policy("s", skill("s"));
    struct Case {
        const char* value;
        const char* message;
    } cases[] = {
        {R"("/usr/")", R"({"ok":false,"message":"refused to block '/usr/': critical system path"})"},
        {R"("/usr/bin/bash")",
         R"x({"ok":false,"message":"refused to block '/usr/bin/bash': basename the monitored agent needs to run (would brick it)"})x"},
        {R"("/")", R"({"ok":false,"message":"refused to block '/': filesystem root"})"},
        {"5", R"({"ok":false,"message":"refused to block '': filesystem root"})"},
    };
    for (const auto& c : cases) {
        auto r = post("block_file", c.value);
        EXPECT_EQ(r.status, 400u) << c.value;
        EXPECT_EQ(r.body, c.message);
    }
    EXPECT_TRUE(api_->audit_entries().empty());
    EXPECT_TRUE(kernel_.drain().empty());
    EXPECT_EQ(body_of(api_->get("/api/v1/policy"))["blocked_files"], json::Value::array());
}

TEST_F(PolicyRoutes, FileBlockReachesEngineKernelAndAudit) {
    kernel_.start();
    api_->acl->insert_policy("s", skill("s"));
    auto r = post("block_file", R"("/tmp/s")");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true,"message":"File '/tmp/s' blocked"})");
    EXPECT_EQ(kernel_.drain(), std::vector<EbpfCommand>{EbpfCommand::BlockFile{"/tmp/s"}});
    EXPECT_EQ(audit_payloads_text(*api_), "{\"action\":\"block_file\",\"value\":\"/tmp/s\"}\n");
    EXPECT_EQ(body_of(api_->get("/api/v1/policy"))["blocked_files"], json::Value::parse(R"(["/tmp/s"])"));

    // Unblocking has no dangerous-path check.
    r = post("unblock_file", R"("/")");
    EXPECT_EQ(r.body, R"({"ok":true,"message":"File '/' unblocked"})");
    EXPECT_EQ(kernel_.drain(), std::vector<EbpfCommand>{EbpfCommand::UnblockFile{"/"}});
}

TEST_F(PolicyRoutes, EmptyKernelSlotKeepsTheReplyAndWarns) {
    api_->acl->insert_policy("s", skill("s"));
    auto r = post("block_file", R"("/tmp/s")");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true,"message":"File '/tmp/s' blocked"})");
    auto drops = cap_->find("Kernel rule dropped");
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(*drops[0].field("command"), R"(BlockFile("/tmp/s"))");
    EXPECT_EQ(audit_payloads_text(*api_), "{\"action\":\"block_file\",\"value\":\"/tmp/s\"}\n");
}

TEST_F(PolicyRoutes, SwitchesAndUnknownActions) {
    auto r = post("set_enforce", R"("true")");
    EXPECT_EQ(r.body, R"({"ok":true,"message":"Enforce mode set to false"})");
    EXPECT_FALSE(api_->acl->enforce());
    r = post("set_enforce", "true");
    EXPECT_EQ(r.body, R"({"ok":true,"message":"Enforce mode set to true"})");
    EXPECT_TRUE(api_->acl->enforce());
    r = post("set_model_armor", "true");
    EXPECT_EQ(r.body, R"({"ok":true,"message":"set_model_armor set to true"})");
    r = post("Block_Domain", R"("x.com")");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"({"ok":false,"message":"Unknown action: Block_Domain"})");
    EXPECT_EQ(audit_payloads_text(*api_),
              "{\"action\":\"set_enforce\",\"value\":false}\n"
              "{\"action\":\"set_enforce\",\"value\":true}\n"
              "{\"action\":\"set_model_armor\",\"value\":true}\n");
}

TEST_F(PolicyRoutes, ValueOfEveryJsonType) {
    // A text only from a JSON string, a switch only from the literal true.
    struct Case {
        const char* value;
        const char* domain_message;
        const char* enforce_message;
    } cases[] = {
        {"null", "Domain '' blocked", "Enforce mode set to false"},
        {"1", "Domain '' blocked", "Enforce mode set to false"},
        {"-1.5", "Domain '' blocked", "Enforce mode set to false"},
        {"false", "Domain '' blocked", "Enforce mode set to false"},
        {"[\"a\"]", "Domain '' blocked", "Enforce mode set to false"},
        {"{\"a\":1}", "Domain '' blocked", "Enforce mode set to false"},
        {"\"a\\\"b\\n]]\"", "Domain 'a\"b\n]]' blocked", "Enforce mode set to false"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(body_of(post("block_domain", c.value))["message"], c.domain_message) << c.value;
        EXPECT_EQ(body_of(post("set_enforce", c.value))["message"], c.enforce_message) << c.value;
    }
    // Without `value` the route does not run.
    auto r = api_->post("/api/v1/policy", R"({"action":"block_domain"})");
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(api_->audit_entries().size(), 2 * std::size(cases));
}

TEST_F(PolicyRoutes, NoPolicyMeansNoChangeButAWarning) {
    auto r = post("block_domain", R"("evil.example")");
    EXPECT_EQ(r.body, R"({"ok":true,"message":"Domain 'evil.example' blocked"})");
    auto warns = cap_->find("ACL holds no skill policy — deny lists unchanged");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(*warns[0].field("action"), "block_domain");
    EXPECT_EQ(api_->get("/api/v1/policy").body,
              R"({"enforce_mode":true,"blocked_files":[],"blocked_domains":[],"blocked_processes":[],"skills":{}})");
    EXPECT_EQ(api_->audit_entries().size(), 1u);
    // A switch touches no list, so it warns about nothing.
    post("set_gliner", "true");
    EXPECT_EQ(cap_->find("ACL holds no skill policy — deny lists unchanged").size(), 1u);
}

TEST_F(PolicyRoutes, ViewUnionsDenyListsInFirstAppearance) {
    api_->acl->insert_policy("a", skill("a", {"x.com", "y.com"}));
    api_->acl->insert_policy("b", skill("b", {"y.com", "z.com"}));
    const std::string big(1 << 20, 'q');
    EXPECT_EQ(post("block_process", "\"" + big + "\"").status, 200u);
    auto v = body_of(api_->get("/api/v1/policy"));
    EXPECT_EQ(v["blocked_domains"], json::Value::parse(R"(["x.com","y.com","z.com"])"));
    EXPECT_EQ(v["blocked_processes"], json::Value::array({big}));
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"enforce_mode", "blocked_files", "blocked_domains", "blocked_processes", "skills"}));
    EXPECT_EQ(json::dump(v["skills"]["a"]),
              R"({"skill":"a","author":"t","files":{"read":[],"write":[],"deny":[]},"network":{"allow":[],"deny":["x.com","y.com"]},"process":{"spawn":[],"deny":[")" +
                  big + R"("]}})");
    // The read-only token reads the view; it cannot change it.
    EXPECT_EQ(api_->call("GET", "/api/v1/policy", {}, true, &api_->read_only).status, 200u);
    EXPECT_EQ(api_->call("POST", "/api/v1/policy", R"({"action":"set_enforce","value":true})", true, &api_->read_only).status,
              403u);
}

}  // namespace
}  // namespace hv::test
