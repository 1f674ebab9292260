// The observer: its profiles, the scope matcher, rule verdicts and the recorded violations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "analyzer/observer.hpp"
#include "common/json.hpp"
#include "common/log.hpp"

using namespace hv;
using namespace hv::analyzer;

namespace {

SecurityEvent observed_event(EventKind kind, std::string target, std::string process = "agent", uint32_t pid = 7) {
    return SecurityEvent{
        .id = "ev-" + target,
        .kind = kind,
        .pid = pid,
        .process = std::move(process),
        .target = std::move(target),
        .timestamp = time::from_unix_seconds(1'700'000'000),
    };
}

// Sets HOME (or unsets it for nullopt) for one test and restores it afterwards.
class HomeGuard {
public:
    explicit HomeGuard(std::optional<std::string> home) {
        if (const char* h = std::getenv("HOME")) saved_ = h;
        if (home) ::setenv("HOME", home->c_str(), 1);
        else ::unsetenv("HOME");
    }
    ~HomeGuard() {
        if (saved_) ::setenv("HOME", saved_->c_str(), 1);
        else ::unsetenv("HOME");
    }

private:
    std::optional<std::string> saved_;
};

class Observer : public ::testing::Test {
protected:
    time::Timestamp now_ = time::from_unix_seconds(1'800'000'000);
    ObserverEngine engine_{[this] { return now_; }};
    log::Capture cap_{true};
};

}  // namespace

TEST(ObserverProfiles, ListProfilesGolden) {
    const std::string coding =
        R"J({"agent_type":"coding","label":"Coding Agent","description":"File read/write in project scope, build tools, no credential access","rules":[)J"
        R"J({"class":"file_read","action":"allow","description":"Read any file"},)J"
        R"J({"class":"file_write","action":"allow","description":"Write files (scoped to project if declared_scope set)"},)J"
        R"J({"class":"file_delete","action":"warn","description":"File deletion flagged for review"},)J"
        R"J({"class":"process_exec","action":"warn","description":"Process execution logged (not blocked)"},)J"
        R"J({"class":"process_fork","action":"allow","description":"Process forking allowed for build tools"},)J"
        R"J({"class":"network_connect","action":"warn","description":"Network connections logged"},)J"
        R"J({"class":"network_send","action":"warn","description":"Outbound data logged"},)J"
        R"J({"class":"dns_query","action":"allow","description":"DNS allowed (package registries, APIs)"},)J"
        R"J({"class":"api_key_routing","action":{"allow_scoped":{"patterns":["api.anthropic.com","*.anthropic.com","*.claude.ai","api.openai.com","*.openai.com","api.github.com","*.googleapis.com"]}},)J"
        R"J("description":"API keys may only be sent to whitelisted provider endpoints. DLP blocks exfiltration to unauthorized domains."},)J"
        R"J({"class":"credential_access","action":"block","description":"No credential file access"},)J"
        R"J({"class":"privilege_escalation","action":"block","description":"No privilege escalation"}]})J";
    const std::string research =
        R"J({"agent_type":"research","label":"Research Agent","description":"Web fetch only, no file write outside reports, no process exec","rules":[)J"
        R"J({"class":"file_read","action":"allow","description":"Read files for context"},)J"
        R"J({"class":"file_write","action":{"allow_scoped":{"patterns":["~/reports/**","~/Downloads/**","/tmp/**"]}},"description":"Write only to reports/downloads/tmp"},)J"
        R"J({"class":"file_delete","action":"block","description":"No file deletion"},)J"
        R"J({"class":"process_exec","action":"warn","description":"Process execution logged (not blocked)"},)J"
        R"J({"class":"process_fork","action":"warn","description":"Process forking logged (not blocked)"},)J"
        R"J({"class":"network_connect","action":"allow","description":"Web browsing allowed"},)J"
        R"J({"class":"network_send","action":"warn","description":"Outbound data logged"},)J"
        R"J({"class":"dns_query","action":"allow","description":"DNS allowed"},)J"
        R"J({"class":"credential_access","action":"block","description":"No credential access"},)J"
        R"J({"class":"privilege_escalation","action":"block","description":"No privilege escalation"}]})J";
    const std::string def =
        "{\"agent_type\":\"default\",\"label\":\"Default (Restrictive)\",\"description\":\"Conservative defaults "
        "\xE2\x80\x94 block process exec, credential access, privilege escalation\",\"rules\":["
        R"J({"class":"file_read","action":"allow","description":"Read allowed"},)J"
        R"J({"class":"file_write","action":"warn","description":"File writes logged"},)J"
        R"J({"class":"file_delete","action":"block","description":"No file deletion"},)J"
        R"J({"class":"process_exec","action":"warn","description":"Process execution logged (not blocked)"},)J"
        R"J({"class":"process_fork","action":"warn","description":"Process forking logged (not blocked)"},)J"
        R"J({"class":"network_connect","action":"warn","description":"Network connections logged"},)J"
        R"J({"class":"network_send","action":"warn","description":"Outbound data logged"},)J"
        R"J({"class":"dns_query","action":"allow","description":"DNS allowed"},)J"
        R"J({"class":"credential_access","action":"block","description":"No credential access"},)J"
        R"J({"class":"privilege_escalation","action":"block","description":"No privilege escalation"}]})J";
    EXPECT_EQ(json::to_string(ObserverEngine::list_profiles()), "[" + coding + "," + research + "," + def + "]");
}

TEST(ObserverProfiles, ProfileChosenByLowerCasedAgentType) {
    struct Case {
        std::string type;
        std::string label;
    };
    for (const auto& c : std::vector<Case>{{"Claude", "Coding Agent"},
                                           {"windsurf", "Coding Agent"},
                                           {"CODY", "Coding Agent"},
                                           {"ChatGPT", "Research Agent"},
                                           {"deepseek", "Default (Restrictive)"},
                                           {"driver", "Default (Restrictive)"},
                                           {"", "Default (Restrictive)"},
                                           {"my-bot", "Default (Restrictive)"}}) {
        const AgentProfile p = observer::default_profile_for(c.type);
        EXPECT_EQ(p.label, c.label) << c.type;
        EXPECT_EQ(p.agent_type, c.type);
    }
}

TEST(ObserverProfiles, BaselineActionJsonReadsBack) {
    for (const std::string text : {R"("allow")", R"("warn")", R"("block")", R"({"allow_scoped":{"patterns":["/tmp/**"]}})"}) {
        auto a = json::from_json<BaselineAction>(text);
        ASSERT_TRUE(a.has_value()) << text << ": " << a.error().to_string();
        EXPECT_EQ(json::to_string(*a), text);
    }
    EXPECT_FALSE(json::from_json<BaselineAction>(R"J("deny")J").has_value());
    EXPECT_FALSE(json::from_json<BaselineAction>(R"J("allow_scoped")J").has_value());
    EXPECT_FALSE(json::from_json<BaselineAction>(R"J({"allow_scoped":{}})J").has_value());
    EXPECT_FALSE(json::from_json<BaselineAction>(R"J(5)J").has_value());
}

TEST(ObserverScope, MatcherTable) {
    HomeGuard home("/root");
    struct Case {
        std::string pattern, target;
        bool match;
    };
    const std::vector<Case> cases = {
        {"~/reports/**", "/root/reports/a.md", true},
        {"~/reports/**", "/root/reports-old/a.md", true},  // "**" leaves a plain prefix
        {"~/reports/**", "/root/notes.md", false},
        {"/tmp/**", "/tmp", true},
        {"/tmp/**", "/tmpdir/x", true},
        {"/tmp/**", "/var/tmp/x", false},
        {"**", "anything", true},
        {"/var/*.log", "/var/a.log.1", true},   // the end is not anchored
        {"/var/*.log", "/x/var/a.log", false},  // the first piece is anchored
        {"*.log", "/deep/dir/x.log", true},
        {"*.log", "/deep/dir/x.txt", false},
        {"/a/*/c/*", "/a/b/c/d", true},
        {"/a/*/c/*", "/a/b/d", false},
        {"a*b*c", "aXcXb", false},  // pieces are found in order
        {"/etc/hosts", "/etc/hosts", true},
        {"/etc/hosts", "/etc/hosts2", false},
        {"/ETC/hosts", "/etc/hosts", false},  // case-sensitive
        {"", "", true},
        {"", "/x", false},
        {"~", "/root", true},
    };
    for (const auto& c : cases) EXPECT_EQ(observer::scope_matches(c.pattern, c.target), c.match) << c.pattern << " vs " << c.target;
}

TEST(ObserverScope, HomeIsReadAtEachMatch) {
    {
        HomeGuard home(std::nullopt);
        EXPECT_TRUE(observer::scope_matches("~/reports/**", "/reports/x"));
        EXPECT_FALSE(observer::scope_matches("~/reports/**", "/root/reports/x"));
    }
    HomeGuard home("/home/u");
    EXPECT_TRUE(observer::scope_matches("~/reports/**", "/home/u/reports/x"));
}

TEST(ObserverScope, CredentialMarkers) {
    for (const std::string t : {"/home/u/.ssh/config", "/x/ID_DSA", "/p/.env.local", "/etc/shadow", "/a/My_Token.txt",
                                "/h/.docker/config.json", "/h/.kube/config"})
        EXPECT_TRUE(observer::is_credential_access(t)) << t;
    for (const std::string t : {"/etc/hosts", "/home/u/project/main.rs", ""})
        EXPECT_FALSE(observer::is_credential_access(t)) << t;
}

TEST_F(Observer, AssignLogsAndStoresPolicy) {
    engine_.assign_policy("s1", "claude", {"/src"});
    auto lines = cap_.find("Observer: assigned baseline policy to session");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Info);
    EXPECT_EQ(*lines[0].field("session_id"), "s1");
    EXPECT_EQ(*lines[0].field("agent_type"), "claude");
    EXPECT_EQ(*lines[0].field("profile"), "Coding Agent");
    EXPECT_EQ(*lines[0].field("rules"), "11");
    auto p = engine_.get_policy("s1");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->profile_label, "Coding Agent");
    EXPECT_EQ(p->rules.size(), 11u);
    EXPECT_EQ(p->declared_scope, std::vector<std::string>{"/src"});
    EXPECT_EQ(p->created_at, now_);
    EXPECT_EQ(p->updated_at, now_);
    EXPECT_FALSE(engine_.get_policy("s2").has_value());
    // A second assignment replaces the first.
    engine_.assign_policy("s1", "chatgpt", {});
    EXPECT_EQ(engine_.get_policy("s1")->profile_label, "Research Agent");
}

TEST_F(Observer, EvaluateVerdicts) {
    HomeGuard home("/root");
    engine_.assign_policy("coding", "claude", {});
    engine_.assign_policy("default", "deepseek", {});
    engine_.assign_policy("research", "chatgpt", {});
    struct Case {
        std::string session;
        SecurityEvent event;
        std::optional<std::string> action;  // none: no violation
        ActivityClass cls = ActivityClass::FileRead;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"coding", observed_event(EventKind::FileOpen, "/home/u/.ssh/id_rsa"), "blocked", ActivityClass::CredentialAccess,
         "No credential file access"},
        // The credential rule comes first, although the file_write rule allows.
        {"coding", observed_event(EventKind::FileWrite, "/home/u/project/.env"), "blocked", ActivityClass::CredentialAccess,
         "No credential file access"},
        {"coding", observed_event(EventKind::FileWrite, "/home/u/project/main.rs"), std::nullopt},
        {"coding", observed_event(EventKind::FileOpen, "/etc/hosts"), std::nullopt},
        {"coding", observed_event(EventKind::FileRename, "/home/u/a"), "warned", ActivityClass::FileDelete,
         "File deletion flagged for review"},
        {"default", observed_event(EventKind::ProcessExec, "/usr/bin/make"), "warned", ActivityClass::ProcessExec,
         "Process execution logged (not blocked)"},
        {"default", observed_event(EventKind::ProcessExit, "/usr/bin/make"), "warned", ActivityClass::ProcessFork,
         "Process forking logged (not blocked)"},
        {"default", observed_event(EventKind::NetworkRecv, "1.2.3.4:80"), std::nullopt},  // judged by file_read: allow
        {"default", observed_event(EventKind::TamperPtrace, "123"), std::nullopt},        // no privilege_escalation mapping
        {"research", observed_event(EventKind::FileWrite, "/root/reports/a.md"), std::nullopt},
        {"research", observed_event(EventKind::FileWrite, "/tmpdir/x"), std::nullopt},
        {"research", observed_event(EventKind::FileWrite, "/root/notes.md"), "blocked", ActivityClass::FileWrite,
         "Write only to reports/downloads/tmp"},
        {"nobody", observed_event(EventKind::FileOpen, "/home/u/.ssh/id_rsa"), std::nullopt},  // no policy
    };
    for (const auto& c : cases) {
        auto v = engine_.evaluate(c.session, c.event);
        ASSERT_EQ(v.has_value(), c.action.has_value()) << c.session << " " << c.event.target;
        if (!v) continue;
        EXPECT_EQ(v->action_taken, *c.action) << c.event.target;
        EXPECT_EQ(v->activity_class, c.cls) << c.event.target;
        EXPECT_EQ(v->rule_description, c.description);
        EXPECT_EQ(v->session_id, c.session);
        EXPECT_EQ(v->event_id, c.event.id);
        EXPECT_EQ(v->process, "agent");
        EXPECT_EQ(v->target, c.event.target);
        EXPECT_EQ(v->pid, 7u);
        EXPECT_EQ(v->timestamp, c.event.timestamp);
    }
    EXPECT_EQ(engine_.session_violations("coding").size(), 3u);
    EXPECT_EQ(engine_.recent_violations(100).size(), 6u);
}

TEST_F(Observer, NetworkRecvFollowsTheFileReadRule) {
    engine_.assign_policy("s", "deepseek", {});
    ASSERT_TRUE(engine_.update_rule("s", {ActivityClass::FileRead, BaselineAction::warn(), "reads"}));
    for (auto kind : {EventKind::NetworkRecv, EventKind::LlmRequest, EventKind::SkillGitRepoDrop}) {
        auto v = engine_.evaluate("s", observed_event(kind, "x"));
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->activity_class, ActivityClass::FileRead);
        EXPECT_EQ(v->rule_description, "reads");
    }
}

TEST(ObserverRules, ScopedExecByExecutableName) {
    const ActivityRule git{ActivityClass::ProcessExec, BaselineAction::allow_scoped({"git"}), "Only git"};
    EXPECT_FALSE(observer::evaluate_rule(git, observed_event(EventKind::ProcessExec, "/usr/bin/GIT-lfs"), "s",
                                         ActivityClass::ProcessExec));
    EXPECT_FALSE(observer::evaluate_rule(git, observed_event(EventKind::ProcessExec, "git"), "s", ActivityClass::ProcessExec));
    auto v = observer::evaluate_rule(git, observed_event(EventKind::ProcessExec, "/usr/bin/make"), "s", ActivityClass::ProcessExec);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->action_taken, "warned");
    EXPECT_EQ(v->activity_class, ActivityClass::ProcessExec);
    EXPECT_EQ(v->rule_description, "Unlisted exec observed (not in scope) \xE2\x80\x94 Only git");
    // The directory part plays no part.
    EXPECT_TRUE(observer::evaluate_rule(git, observed_event(EventKind::ProcessExec, "/git/bin/make"), "s", ActivityClass::ProcessExec));

    const ActivityRule none_exec{ActivityClass::ProcessExec, BaselineAction::allow_scoped({}), "d"};
    EXPECT_EQ(observer::evaluate_rule(none_exec, observed_event(EventKind::ProcessExec, "/bin/ls"), "s", ActivityClass::ProcessExec)
                  ->action_taken,
              "warned");
    const ActivityRule none_write{ActivityClass::FileWrite, BaselineAction::allow_scoped({}), "d"};
    EXPECT_EQ(observer::evaluate_rule(none_write, observed_event(EventKind::FileWrite, "/x"), "s", ActivityClass::FileWrite)
                  ->action_taken,
              "blocked");
    const ActivityRule empty_exec{ActivityClass::ProcessExec, BaselineAction::allow_scoped({""}), "d"};
    EXPECT_FALSE(observer::evaluate_rule(empty_exec, observed_event(EventKind::ProcessExec, "/bin/ls"), "s", ActivityClass::ProcessExec));
    const ActivityRule empty_write{ActivityClass::FileWrite, BaselineAction::allow_scoped({""}), "d"};
    EXPECT_TRUE(observer::evaluate_rule(empty_write, observed_event(EventKind::FileWrite, "/x"), "s", ActivityClass::FileWrite));
    EXPECT_FALSE(observer::evaluate_rule(empty_write, observed_event(EventKind::FileWrite, ""), "s", ActivityClass::FileWrite));
}

TEST_F(Observer, ViolationListKeepsTheNewest500) {
    engine_.assign_policy("a", "deepseek", {});
    engine_.assign_policy("b", "deepseek", {});
    for (int i = 0; i < 501; ++i) engine_.evaluate(i % 2 ? "b" : "a", observed_event(EventKind::ProcessExec, std::to_string(i)));
    auto recent = engine_.recent_violations(50);
    ASSERT_EQ(recent.size(), 50u);
    EXPECT_EQ(recent.front().target, "500");
    EXPECT_EQ(recent.back().target, "451");
    EXPECT_TRUE(engine_.recent_violations(0).empty());
    EXPECT_EQ(engine_.recent_violations(1000).size(), 500u);
    auto a = engine_.session_violations("a");
    ASSERT_EQ(a.size(), 250u);  // "0" was dropped
    EXPECT_EQ(a.front().target, "2");
    EXPECT_EQ(a.back().target, "500");
}

TEST_F(Observer, UpdateAndRemove) {
    engine_.assign_policy("s", "deepseek", {});
    const auto before = *engine_.get_policy("s");
    EXPECT_FALSE(engine_.update_rule("s", {ActivityClass::ApiKeyRouting, BaselineAction::allow(), "x"}));
    EXPECT_EQ(*engine_.get_policy("s"), before);
    EXPECT_FALSE(engine_.update_rule("other", {ActivityClass::FileWrite, BaselineAction::allow(), "x"}));
    now_ += std::chrono::seconds(5);
    ASSERT_TRUE(engine_.update_rule("s", {ActivityClass::FileWrite, BaselineAction::block(), "No writes"}));
    const auto after = *engine_.get_policy("s");
    EXPECT_EQ(after.rules[1], (ActivityRule{ActivityClass::FileWrite, BaselineAction::block(), "No writes"}));
    EXPECT_EQ(after.updated_at, before.updated_at + std::chrono::seconds(5));
    EXPECT_EQ(after.created_at, before.created_at);

    engine_.evaluate("s", observed_event(EventKind::FileWrite, "/x"));
    engine_.remove_policy("s");
    engine_.remove_policy("s");
    EXPECT_FALSE(engine_.get_policy("s").has_value());
    EXPECT_EQ(engine_.session_violations("s").size(), 1u);
    EXPECT_FALSE(engine_.evaluate("s", observed_event(EventKind::FileWrite, "/x")).has_value());
}

TEST(ObserverJson, ViolationAndPolicyMembers) {
    BaselineViolation v{"s", "e", ActivityClass::CredentialAccess, "blocked", "d", "p", "t", 9,
                        time::from_unix_seconds(0)};
    EXPECT_EQ(json::to_string(v),
              R"J({"session_id":"s","event_id":"e","activity_class":"credential_access","action_taken":"blocked",)J"
              R"J("rule_description":"d","process":"p","target":"t","pid":9,"timestamp":"1970-01-01T00:00:00Z"})J");
    const auto p = SessionPolicy::from_profile("s", AgentProfile{"x", "L", "D", {}}, {"/a"}, time::from_unix_seconds(0));
    EXPECT_EQ(json::to_string(p),
              R"J({"session_id":"s","agent_type":"x","profile_label":"L","profile_description":"D","rules":[],)J"
              R"J("declared_scope":["/a"],"created_at":"1970-01-01T00:00:00Z","updated_at":"1970-01-01T00:00:00Z"})J");
}
