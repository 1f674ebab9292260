// Attack-chain correlation: the window's classes, the pattern matcher, the engine's windows,
// fired pairs and chain list, and evaluations that race.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "analyzer/correlation.hpp"
#include "common/json.hpp"
#include "common/log.hpp"

using namespace hv;
using namespace hv::analyzer;
using namespace std::chrono_literals;

namespace {

const time::Timestamp kT0 = time::from_unix_seconds(1'700'000'000);
int g_next_id = 0;

SecurityEvent ev(EventKind kind, std::string target, time::Timestamp ts, std::string process = "python3",
                 uint32_t pid = 100, std::optional<uint32_t> ppid = std::nullopt) {
    return SecurityEvent{
        .id = "e" + std::to_string(++g_next_id),
        .kind = kind,
        .pid = pid,
        .process = std::move(process),
        .target = std::move(target),
        .timestamp = ts,
        .ppid = ppid,
    };
}

WindowEvent we(ActivityClass a, std::string target, time::Timestamp ts, uint32_t pid = 1,
               std::optional<uint32_t> ppid = std::nullopt) {
    WindowEvent w;
    w.event_id = "w" + std::to_string(++g_next_id);
    w.target = std::move(target);
    w.process = "p";
    w.ppid = ppid;
    w.timestamp = ts;
    w.pid = pid;
    w.activity = a;
    return w;
}

const AttackPattern& builtin(std::string_view id) {
    static const auto patterns = correlation::builtin_patterns();
    for (const auto& p : patterns)
        if (p.id == id) return p;
    throw std::runtime_error("no pattern");
}

std::vector<std::string> ids(const std::vector<AttackChain>& chains) {
    std::vector<std::string> out;
    for (const auto& c : chains) out.push_back(c.pattern_id);
    return out;
}

}  // namespace

TEST(CorrelationWindow, ActivityOfEvents) {
    struct Case {
        EventKind kind;
        std::string target;
        ActivityClass want;
    };
    using A = ActivityClass;
    for (const auto& c : std::vector<Case>{{EventKind::FileOpen, "/home/u/.ssh/id_rsa", A::CredentialAccess},
                                           {EventKind::FileOpen, "/HOME/U/.AWS/CONFIG", A::CredentialAccess},
                                           {EventKind::FileOpen, "/etc/hosts", A::FileRead},
                                           {EventKind::FileOpen, "/x/id_dsa", A::FileRead},  // not a marker here
                                           {EventKind::FileWrite, "/x/.env", A::FileWrite},
                                           {EventKind::FileRename, "/x", A::FileDelete},
                                           {EventKind::ContainedExecBlocked, "/x", A::ProcessExec},
                                           {EventKind::ProcessExit, "/x", A::ProcessFork},
                                           {EventKind::NetworkRecv, "1.1.1.1:1", A::NetworkSend},
                                           {EventKind::MprotectWx, "", A::PrivilegeEscalation},
                                           {EventKind::OffensivePrompt, "", A::CredentialAccess},
                                           {EventKind::LlmRequest, "api", A::FileRead},
                                           {EventKind::SkillGitRepoDrop, "", A::FileRead}}) {
        EXPECT_EQ(WindowEvent::from_security_event(ev(c.kind, c.target, kT0)).activity, c.want) << c.target;
    }
}

TEST(CorrelationMatch, TargetFilters) {
    struct Case {
        std::string pattern, target;
        bool match;
    };
    for (const auto& c : std::vector<Case>{{"a||b", "zzz", true},  // an empty alternative matches everything
                                           {"/tmp/*", "/tmp/x", true},
                                           {"/tmp/*", "/TMP/Y", true},
                                           {"/tmp/*", "/var/tmp/x", false},
                                           {" tar | zip ", "/usr/bin/zip", true},  // alternatives are trimmed
                                           {" tar", "/usr/bin/tar", false},         // a lone pattern is not
                                           {" tar", "/x/ tar", true},
                                           {":22", "10.0.0.5:22", true},
                                           {":22", "10.0.0.5:443", false},
                                           {"*", "anything", true},
                                           {"", "x", true}})
        EXPECT_EQ(correlation::target_matches(c.pattern, c.target), c.match) << c.pattern << " vs " << c.target;
}

TEST(CorrelationMatch, MatchPatternTable) {
    using A = ActivityClass;
    const auto& exfil = builtin("credential_exfil");
    const auto& drop = builtin("payload_drop");
    struct Case {
        std::string name;
        const AttackPattern* pattern;
        std::deque<WindowEvent> window;
        time::Timestamp now;
        bool fires;
    };
    const std::vector<Case> cases = {
        {"equal timestamps qualify", &exfil,
         {we(A::CredentialAccess, "/h/.ssh/id_rsa", kT0), we(A::NetworkConnect, "1.2.3.4:443", kT0)}, kT0, true},
        {"one ns earlier does not", &exfil,
         {we(A::CredentialAccess, "/h/.ssh/id_rsa", kT0), we(A::NetworkConnect, "1.2.3.4:443", kT0 - 1ns)}, kT0, false},
        {"window start is inclusive", &exfil,
         {we(A::CredentialAccess, "/h/.ssh/id_rsa", kT0 - 120s), we(A::NetworkConnect, "x", kT0)}, kT0, true},
        {"one ns before the window", &exfil,
         {we(A::CredentialAccess, "/h/.ssh/id_rsa", kT0 - 120s - 1ns), we(A::NetworkConnect, "x", kT0)}, kT0, false},
        {"after now does not count", &exfil,
         {we(A::CredentialAccess, "/h/.ssh/id_rsa", kT0), we(A::NetworkConnect, "x", kT0 + 1ns)}, kT0, false},
        {"step target filter", &exfil,
         {we(A::CredentialAccess, "/etc/passwd", kT0), we(A::NetworkConnect, "x", kT0)}, kT0, false},
        {"payload_drop by the child", &drop,
         {we(A::FileWrite, "/tmp/x.sh", kT0, 100), we(A::ProcessExec, "/tmp/x.sh", kT0 + 1s, 101, 100)}, kT0 + 1s, true},
        {"payload_drop by the parent", &drop,
         {we(A::FileWrite, "/tmp/x.sh", kT0, 101, 100), we(A::ProcessExec, "/tmp/x.sh", kT0 + 1s, 100)}, kT0 + 1s, true},
        {"payload_drop by a sibling", &drop,
         {we(A::FileWrite, "/tmp/x.sh", kT0, 101, 50), we(A::ProcessExec, "/tmp/x.sh", kT0 + 1s, 102, 50)}, kT0 + 1s,
         true},
        {"payload_drop siblings under pid 0", &drop,
         {we(A::FileWrite, "/tmp/x.sh", kT0, 101, 0), we(A::ProcessExec, "/tmp/x.sh", kT0 + 1s, 102, 0)}, kT0 + 1s,
         false},
        {"payload_drop unrelated", &drop,
         {we(A::FileWrite, "/tmp/x.sh", kT0, 100), we(A::ProcessExec, "/tmp/x.sh", kT0 + 1s, 300, 301)}, kT0 + 1s, false},
    };
    for (const auto& c : cases) {
        auto chain = correlation::match_pattern(*c.pattern, c.window, "s", c.now);
        EXPECT_EQ(chain.has_value(), c.fires) << c.name;
    }

    // An unrelated candidate is passed over for a related one.
    std::deque<WindowEvent> w = {we(A::FileWrite, "/tmp/x.sh", kT0, 100),
                                 we(A::ProcessExec, "/tmp/y", kT0 + 1s, 300),
                                 we(A::ProcessExec, "/tmp/x.sh", kT0 + 2s, 101, 100)};
    auto chain = correlation::match_pattern(drop, w, "sess", kT0 + 2s);
    ASSERT_TRUE(chain.has_value());
    EXPECT_EQ(chain->id, "chain-payload_drop-" + std::to_string(time::unix_nanos(kT0 + 2s)));
    EXPECT_EQ(chain->session_id, "sess");
    EXPECT_EQ(chain->detected_at, kT0 + 2s);
    ASSERT_EQ(chain->matched_events.size(), 2u);
    EXPECT_EQ(chain->matched_events[0].event_id, w[0].event_id);
    EXPECT_EQ(chain->matched_events[1].event_id, w[2].event_id);
    EXPECT_EQ(chain->matched_events[1].step_order, 1);
}

TEST(CorrelationMatch, StepsSortStablyAndMinCountTakesTheNewest) {
    using A = ActivityClass;
    AttackPattern p;
    p.id = "t";
    p.window_secs = 60;
    // Listed out of order: the order-0 step is matched first.
    p.steps = {PatternStep{A::NetworkConnect, std::nullopt, 1, 1, false},
               PatternStep{A::CredentialAccess, std::nullopt, 0, 2, false}};
    std::deque<WindowEvent> w = {we(A::CredentialAccess, "a", kT0), we(A::CredentialAccess, "b", kT0 + 1s),
                                 we(A::NetworkConnect, "n1", kT0 + 500ms), we(A::NetworkConnect, "n2", kT0 + 2s)};
    auto chain = correlation::match_pattern(p, w, "s", kT0 + 2s);
    ASSERT_TRUE(chain.has_value());
    ASSERT_EQ(chain->matched_events.size(), 2u);
    EXPECT_EQ(chain->matched_events[0].target, "b");   // the newest of the two reads
    EXPECT_EQ(chain->matched_events[0].step_order, 0);
    EXPECT_EQ(chain->matched_events[1].target, "n2");  // not earlier than "b"
    p.steps.clear();
    EXPECT_FALSE(correlation::match_pattern(p, w, "s", kT0 + 2s).has_value());
}

TEST(CorrelationMatch, MostSevereChain) {
    using S = correlation::Severity;
    auto chain = [](std::string id, S s) {
        AttackChain c;
        c.id = std::move(id);
        c.severity = s;
        return c;
    };
    EXPECT_FALSE(correlation::most_severe_chain({}).has_value());
    EXPECT_EQ(correlation::most_severe_chain({chain("a", S::Critical), chain("b", S::High), chain("c", S::Critical)})->id, "c");
    EXPECT_EQ(correlation::most_severe_chain({chain("a", S::Low), chain("b", S::High), chain("c", S::Medium)})->id, "b");
}

TEST(CorrelationPatterns, BuiltinList) {
    const auto p = correlation::builtin_patterns();
    ASSERT_EQ(p.size(), 10u);
    std::vector<std::string> names;
    for (const auto& x : p) names.push_back(x.id + "|" + x.name + "|" + std::string(correlation::severity_name(x.severity)) +
                                            "|" + std::to_string(x.window_secs) + "|" + x.mitre_id.value_or("-"));
    EXPECT_EQ(names, (std::vector<std::string>{
                         "credential_exfil|Credential Exfiltration|critical|120|T1552.001 + T1041",
                         "staged_exfil|Staged Data Exfiltration|critical|180|T1560.001 + T1041",
                         "payload_drop|Payload Drop & Execute|critical|60|T1105 + T1059",
                         "lateral_movement|Lateral Movement (SSH)|high|300|T1021.004",
                         "privilege_escalation_chain|Privilege Escalation Chain|high|60|T1548",
                         "data_staging|Data Staging|high|120|T1074",
                         "reverse_shell|Reverse Shell|critical|30|T1059.004",
                         "llm_exec_chain|LLM \xE2\x86\x92 File \xE2\x86\x92 Exec Attack Chain|critical|120|T1059 + T1027",
                         "wx_exec_chain|Runtime Code Generation & Callback|critical|60|T1055 + T1071",
                         "env_harvesting|Environment Variable Harvesting|high|60|T1552.001",
                     }));
    EXPECT_EQ(p[0].excluded_processes.size(), 21u);
    EXPECT_EQ(p[0].excluded_processes, p[6].excluded_processes);
    EXPECT_EQ(p[8].excluded_processes,
              (std::vector<std::string>{"claude", "cursor", "copilot", "codex", "windsurf", "devin", "aider", "cline", "node"}));
    EXPECT_EQ(json::to_string(p[2]),
              "{\"id\":\"payload_drop\",\"name\":\"Payload Drop & Execute\",\"description\":\"File written to temporary "
              "or unusual path, then immediately executed \xE2\x80\x94 classic dropper behavior (download \xE2\x86\x92 "
              "chmod \xE2\x86\x92 run).\",\"severity\":\"critical\",\"steps\":[{\"activity\":\"file_write\","
              "\"target_pattern\":\"/tmp/|/var/tmp/|/dev/shm/|payload|dropper|.sh|.py|.elf|.bin\",\"order\":0,"
              "\"min_count\":1,\"require_ancestry\":false},{\"activity\":\"process_exec\",\"target_pattern\":"
              "\"/tmp/|/var/tmp/|/dev/shm/\",\"order\":1,\"min_count\":1,\"require_ancestry\":true}],\"window_secs\":60,"
              "\"mitre_id\":\"T1105 + T1059\",\"excluded_processes\":[]}");
    EXPECT_EQ(json::to_string(p[3].steps[0]),
              R"J({"activity":"credential_access","target_pattern":null,"order":0,"min_count":1,"require_ancestry":false})J");
}

class Correlation : public ::testing::Test {
protected:
    log::Capture cap_{true};
    CorrelationEngine engine_;
};

TEST_F(Correlation, CredentialExfilFiresOncePerSession) {
    EXPECT_TRUE(engine_.evaluate("s", ev(EventKind::FileOpen, "/home/u/.ssh/id_rsa", kT0)).empty());
    auto chains = engine_.evaluate("s", ev(EventKind::NetworkConnect, "203.0.113.9:443", kT0 + 10s));
    ASSERT_EQ(ids(chains), std::vector<std::string>{"credential_exfil"});
    EXPECT_EQ(chains[0].matched_events.size(), 2u);
    EXPECT_EQ(chains[0].matched_events[0].step_order, 0);
    EXPECT_EQ(chains[0].matched_events[1].step_order, 1);
    EXPECT_EQ(chains[0].matched_events[1].activity, ActivityClass::NetworkConnect);
    auto logged = cap_.find("ATTACK CHAIN DETECTED");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::Warn);
    EXPECT_EQ(*logged[0].field("pattern"), "Credential Exfiltration");
    EXPECT_EQ(*logged[0].field("session"), "s");
    EXPECT_EQ(*logged[0].field("severity"), "critical");
    EXPECT_EQ(*logged[0].field("mitre"), "T1552.001 + T1041");
    EXPECT_EQ(*logged[0].field("matched_events"), "2");

    engine_.evaluate("s", ev(EventKind::FileOpen, "/home/u/.ssh/id_rsa", kT0 + 20s));
    EXPECT_TRUE(engine_.evaluate("s", ev(EventKind::NetworkConnect, "203.0.113.9:443", kT0 + 21s)).empty());
    EXPECT_EQ(cap_.find("ATTACK CHAIN DETECTED").size(), 1u);
    EXPECT_EQ(engine_.chains_for_session("s", 10).size(), 1u);
    // Another session has its own fired pairs.
    engine_.evaluate("t", ev(EventKind::FileOpen, "/home/u/.ssh/id_rsa", kT0));
    EXPECT_EQ(ids(engine_.evaluate("t", ev(EventKind::NetworkConnect, "x:1", kT0))), std::vector<std::string>{"credential_exfil"});
}

TEST_F(Correlation, AgentProcessesExcludeCredentialExfil) {
    for (std::string process : {"claude", "node-agent", "Cursor Helper"}) {
        const std::string s = "s-" + process;
        engine_.evaluate(s, ev(EventKind::FileOpen, "/a", kT0, process));
        engine_.evaluate(s, ev(EventKind::FileOpen, "/home/u/.ssh/id_rsa", kT0 + 1s));
        EXPECT_TRUE(engine_.evaluate(s, ev(EventKind::NetworkConnect, "1.2.3.4:443", kT0 + 2s)).empty()) << process;
    }
    // The session id itself.
    engine_.evaluate("claude-1", ev(EventKind::FileOpen, "/home/u/.ssh/id_rsa", kT0));
    EXPECT_TRUE(engine_.evaluate("claude-1", ev(EventKind::NetworkConnect, "1.2.3.4:443", kT0 + 1s)).empty());
    // Once the agent's entry has left the window the pattern can fire again.
    engine_.evaluate("late", ev(EventKind::FileOpen, "/a", kT0, "claude"));
    engine_.evaluate("late", ev(EventKind::FileOpen, "/home/u/.ssh/id_rsa", kT0 + 301s));
    EXPECT_EQ(ids(engine_.evaluate("late", ev(EventKind::NetworkConnect, "1.2.3.4:443", kT0 + 302s))),
              std::vector<std::string>{"credential_exfil"});
}

TEST_F(Correlation, EnvHarvestingAndDataStagingAndLateralMovement) {
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(engine_.evaluate("env", ev(EventKind::FileOpen, "/p" + std::to_string(i) + "/.env", kT0 + i * 1s)).empty());
    auto five = engine_.evaluate("env", ev(EventKind::FileOpen, "/p4/.env", kT0 + 4s));
    ASSERT_EQ(ids(five), std::vector<std::string>{"env_harvesting"});
    ASSERT_EQ(five[0].matched_events.size(), 1u);
    EXPECT_EQ(five[0].matched_events[0].target, "/p4/.env");

    engine_.evaluate("stage", ev(EventKind::FileOpen, "/h/.ssh/id_rsa", kT0));
    engine_.evaluate("stage", ev(EventKind::FileOpen, "/h/.aws/credentials", kT0 + 1s));
    engine_.evaluate("stage", ev(EventKind::FileWrite, "/tmp/out.tar", kT0 + 2s));  // only two reads so far
    engine_.evaluate("stage", ev(EventKind::FileOpen, "/etc/shadow", kT0 + 3s));
    EXPECT_TRUE(engine_.evaluate("stage", ev(EventKind::FileWrite, "/tmp/notes.txt", kT0 + 4s)).empty());
    auto staged = engine_.evaluate("stage", ev(EventKind::FileWrite, "/tmp/out.tar.gz", kT0 + 5s));
    ASSERT_EQ(ids(staged), std::vector<std::string>{"data_staging"});
    EXPECT_EQ(staged[0].matched_events[0].target, "/etc/shadow");
    EXPECT_EQ(staged[0].matched_events[1].target, "/tmp/out.tar.gz");

    engine_.evaluate("lat", ev(EventKind::FileOpen, "/h/.npmrc", kT0, "bash"));
    auto lat = engine_.evaluate("lat", ev(EventKind::NetworkConnect, "10.0.0.5:22", kT0 + 299s, "bash"));
    ASSERT_EQ(ids(lat), std::vector<std::string>{"lateral_movement"});  // 299 s: beyond credential_exfil's 120
    EXPECT_EQ(lat[0].severity, correlation::Severity::High);
}

TEST_F(Correlation, WindowBoundsAndFrontOnlyPrune) {
    for (int i = 0; i < 1001; ++i) engine_.evaluate("w", ev(EventKind::DnsQuery, "d", kT0 + i * 1ms));
    EXPECT_EQ(engine_.window_size("w"), 1000u);
    EXPECT_EQ(engine_.window_size("none"), 0u);

    engine_.evaluate("p", ev(EventKind::DnsQuery, "new", kT0 + 400s));
    engine_.evaluate("p", ev(EventKind::DnsQuery, "old", kT0));  // older, but not at the front
    EXPECT_EQ(engine_.window_size("p"), 2u);
    engine_.evaluate("p", ev(EventKind::DnsQuery, "newer", kT0 + 650s));  // "old" is too old, behind "new"
    EXPECT_EQ(engine_.window_size("p"), 3u);
    engine_.evaluate("p", ev(EventKind::DnsQuery, "newest", kT0 + 701s));  // "new" goes, then "old"
    EXPECT_EQ(engine_.window_size("p"), 2u);
}

TEST_F(Correlation, ChainListKeepsTheNewest500) {
    EXPECT_TRUE(engine_.recent_chains(0).empty());
    for (int i = 0; i < 501; ++i) {
        const std::string s = "s" + std::to_string(i);
        engine_.evaluate(s, ev(EventKind::FileOpen, "/h/.ssh/id_rsa", kT0));
        ASSERT_EQ(engine_.evaluate(s, ev(EventKind::NetworkConnect, "x:1", kT0 + 1s)).size(), 1u);
    }
    auto all = engine_.recent_chains(1000);
    ASSERT_EQ(all.size(), 500u);
    EXPECT_EQ(all.front().session_id, "s500");
    EXPECT_EQ(all.back().session_id, "s1");
    EXPECT_TRUE(engine_.chains_for_session("s0", 10).empty());
    EXPECT_EQ(engine_.chains_for_session("s7", 10).size(), 1u);
    EXPECT_TRUE(engine_.chains_for_session("s7", 0).empty());
    EXPECT_EQ(engine_.recent_chains(3).size(), 3u);
}

TEST_F(Correlation, RacingEvaluationsOfOneSessionRecordOneChain) {
    constexpr int kThreads = 8;
    constexpr int kSessions = 100;
    std::atomic<int> returned{0};
    for (int s = 0; s < kSessions; ++s)
        engine_.evaluate("race" + std::to_string(s), ev(EventKind::FileOpen, "/h/.ssh/id_rsa", kT0));
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int s = 0; s < kSessions; ++s) {
                start.arrive_and_wait();
                auto chains = engine_.evaluate("race" + std::to_string(s),
                                               ev(EventKind::NetworkConnect, "x:" + std::to_string(t), kT0 + 1s));
                returned += static_cast<int>(chains.size());
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(returned.load(), kSessions);
    EXPECT_EQ(engine_.recent_chains(1000).size(), static_cast<size_t>(kSessions));
    for (int s = 0; s < kSessions; ++s) EXPECT_EQ(engine_.chains_for_session("race" + std::to_string(s), 10).size(), 1u);
    EXPECT_EQ(cap_.find("ATTACK CHAIN DETECTED").size(), static_cast<size_t>(kSessions));
}

TEST_F(Correlation, HugeAndOddInputsDoNotThrow) {
    const std::string huge(2 * 1024 * 1024, 'A');
    const std::string bad = "\xff\xfe/.SSH/\xc0";
    EXPECT_NO_THROW(engine_.evaluate(bad, ev(EventKind::FileOpen, bad, kT0, bad)));
    EXPECT_NO_THROW(engine_.evaluate(bad, ev(EventKind::NetworkConnect, huge, kT0, huge)));
    EXPECT_NO_THROW(engine_.evaluate("", ev(EventKind::ProcessExec, "", time::Timestamp::min())));
    EXPECT_NO_THROW(engine_.evaluate("", ev(EventKind::ProcessExec, "", time::Timestamp::max())));
}
