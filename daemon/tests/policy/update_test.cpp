// The ACL policy actions shared by the socket and the policy route.
#include <gtest/gtest.h>

#include <string>

#include "policy/update.hpp"

namespace {

using namespace hv;
using namespace hv::policy;

TEST(PolicyUpdate, ActionsTheirMessagesAndEffects) {
    AclEngine acl(true);
    SkillPolicy p;
    p.skill = "s";
    acl.insert_policy("tool", p);
    struct Case {
        const char* action;
        json::Value value;
        const char* message;
        json::Value audit;
    };
    const Case cases[] = {
        {"block_file", "/etc/shadow", "File '/etc/shadow' blocked", "/etc/shadow"},
        {"block_domain", "evil.example", "Domain 'evil.example' blocked", "evil.example"},
        {"block_process", "nc", "Process 'nc' blocked", "nc"},
        {"block_domain", 5, "Domain '' blocked", ""},  // T is "" for any value but a text
        {"set_enforce", false, "Enforce mode set to false", false},
        {"set_enforce", "true", "Enforce mode set to false", false},  // B is only the literal true
        {"set_gliner", true, "set_gliner set to true", true},
        {"set_model_armor", nullptr, "set_model_armor set to false", false},
        {"set_parental_controls", true, "set_parental_controls set to true", true},
    };
    for (const auto& c : cases) {
        auto out = apply_policy_update(acl, c.action, c.value);
        EXPECT_TRUE(out.known) << c.action;
        EXPECT_EQ(out.message, c.message);
        EXPECT_EQ(out.audit_value, c.audit) << c.action;
    }
    EXPECT_FALSE(acl.enforce());
    acl.read([](const AclEngine::Policies& ps, bool) {
        const auto& pol = ps.at("tool");
        EXPECT_EQ(pol.files.deny.texts(), std::vector<std::string>{"/etc/shadow"});
        EXPECT_EQ(pol.network.deny.texts(), (std::vector<std::string>{"evil.example", ""}));
        EXPECT_EQ(pol.process.deny.texts(), std::vector<std::string>{"nc"});
    });
    EXPECT_TRUE(apply_policy_update(acl, "set_enforce", true).known);
    EXPECT_TRUE(acl.enforce());

    EXPECT_EQ(apply_policy_update(acl, "unblock_file", "/etc/shadow").message, "File '/etc/shadow' unblocked");
    EXPECT_EQ(apply_policy_update(acl, "unblock_domain", "evil.example").message, "Domain 'evil.example' unblocked");
    EXPECT_EQ(apply_policy_update(acl, "unblock_process", "nc").message, "Process 'nc' unblocked");
    acl.read([](const AclEngine::Policies& ps, bool) {
        const auto& pol = ps.at("tool");
        EXPECT_TRUE(pol.files.deny.empty());
        EXPECT_EQ(pol.network.deny.texts(), std::vector<std::string>{""});
        EXPECT_TRUE(pol.process.deny.empty());
    });
}

TEST(PolicyUpdate, UnknownActionChangesNothing) {
    AclEngine acl(true);
    auto out = apply_policy_update(acl, "drop_tables", "x");
    EXPECT_FALSE(out.known);
    EXPECT_EQ(out.message, "Unknown action: drop_tables");
    EXPECT_TRUE(acl.enforce());
    EXPECT_EQ(apply_policy_update(acl, "Block_File", "x").message, "Unknown action: Block_File");
}

}  // namespace
