// The on-device model's tool call: the string-aware parse, the scores and verdicts, the rule
// compiler with the per-judgment guard, and the path check shared with the policy route.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "analyzer/provenance_graph.hpp"
#include "analyzer/tool_call.hpp"
#include "common/log.hpp"
#include "support/temp.hpp"

namespace hv::analyzer {
namespace {

using rule_compiler::RuleGuard;
using tool_call::parse_tool_call;
using tool_call::Severity;

RuleGuard guard_with_pids(std::initializer_list<uint32_t> pids) {
    ProvenanceGraph g;
    for (uint32_t pid : pids) {
        graph::EventNode e;
        e.pid = pid;
        g.add_node("evt:" + std::to_string(pid), e);
    }
    return RuleGuard::for_judgment(g, {});
}

SecurityToolCall parsed(std::string_view text) {
    auto c = parse_tool_call(text);
    EXPECT_TRUE(c) << text << ": " << c.error();
    return c ? *c : SecurityToolCall{};
}

TEST(ToolCall, ProseAroundTheFirstObjectAndBracesInStrings) {
    auto c = parsed(R"(Sure! {"name":"allow","arguments":{"rationale":"ok"}} and {"name":"block"})");
    EXPECT_EQ(c, SecurityToolCall{tool_call::Allow{"ok"}});
    c = parsed(R"({"name":"allow","arguments":{"rationale":"a } b \" {"}})");
    EXPECT_EQ(c.rationale(), "a } b \" {");
    // A megabyte of prose before the call.
    c = parsed(std::string(1 << 20, 'x') + R"({"tool":"escalate","args":{"action_requested":"kill"}})");
    EXPECT_EQ(c.name(), "escalate");
}

TEST(ToolCall, ErrorTexts) {
    const std::pair<std::string, std::string> cases[] = {
        {"no braces here", "no JSON object found in model output"},
        {R"({"name":"allow")", "no JSON object found in model output"},
        {R"({"name":5,"tool":"allow"})", "tool call missing name/tool field"},
        {R"({"arguments":{}})", "tool call missing name/tool field"},
        {R"({"name":"deny"})", "unknown tool: deny"},
    };
    for (const auto& [in, want] : cases) {
        auto c = parse_tool_call(in);
        ASSERT_FALSE(c) << in;
        EXPECT_EQ(c.error(), want) << in;
    }
    auto bad = parse_tool_call(R"({"name":"allow",})");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("tool call is not valid JSON: ")) << bad.error();
}

TEST(ToolCall, NamesArgumentsAndPids) {
    auto c = parsed(R"({"tool":"BLOCK ","args":{"target":" 10.0.0.5 ","severity":"Crit"}})");
    ASSERT_TRUE(std::holds_alternative<tool_call::Block>(c.value));
    EXPECT_EQ(std::get<tool_call::Block>(c.value).target, "10.0.0.5");
    EXPECT_EQ(c.risk_score(), 92u);
    // Without arguments or args the object itself holds them; non-object arguments read empty.
    EXPECT_EQ(std::get<tool_call::Quarantine>(parsed(R"({"name":"quarantine","pid":4242})").value).pid, 4242u);
    EXPECT_EQ(std::get<tool_call::Allow>(parsed(R"({"name":"allow","arguments":"x","rationale":"r"})").value).rationale,
              "");
    const std::pair<std::string, uint32_t> pids[] = {
        {R"("+4242")", 4242}, {R"("4242")", 4242}, {R"(" 7 ")", 7}, {R"("-5")", 0},  {R"("42a")", 0},
        {"3.5", 0},           {"-3", 0},           {R"("+")", 0},   {"4294967297", 1}, {"true", 0}};
    for (const auto& [json, want] : pids) {
        auto q = parsed(R"({"name":"quarantine","arguments":{"pid":)" + json + "}}");
        EXPECT_EQ(std::get<tool_call::Quarantine>(q.value).pid, want) << json;
    }
}

TEST(ToolCall, SeverityParseDefaultsToHigh) {
    EXPECT_EQ(tool_call::parse_severity("LOW"), Severity::Low);
    EXPECT_EQ(tool_call::parse_severity("  medium "), Severity::Medium);
    EXPECT_EQ(tool_call::parse_severity("med"), Severity::Medium);
    EXPECT_EQ(tool_call::parse_severity("Crit"), Severity::Critical);
    EXPECT_EQ(tool_call::parse_severity("severe"), Severity::High);
    EXPECT_EQ(tool_call::parse_severity(""), Severity::High);
}

TEST(ToolCall, VerdictsAndCompiledLines) {
    const auto guard = guard_with_pids({4242});
    struct Case {
        std::string call;
        SlmAction action;
        uint32_t risk;
        std::string line;
        std::vector<L0Rule> rules;
    };
    const Case cases[] = {
        {R"({"name":"allow","arguments":{"rationale":"fine"}})", SlmAction::Allow, 5,
         "allow — advisory, no L0 rule installed", {}},
        {R"({"name":"alert","arguments":{"severity":"low"}})", SlmAction::Alert, 20,
         "alert — detection-only, no L0 enforcement", {}},
        {R"({"name":"escalate"})", SlmAction::Alert, 50, "escalate — awaiting human/L3, no autonomous L0 rule", {}},
        {R"({"name":"block","arguments":{"target":"10.0.0.5"}})", SlmAction::Block, 70, "install BlockIp(10.0.0.5)",
         {L0Rule{L0Rule::BlockIp{"10.0.0.5"}}}},
        {R"({"name":"block","arguments":{"target":"2001:db8::1"}})", SlmAction::Block, 70,
         "install BlockIp(2001:db8::1)", {L0Rule{L0Rule::BlockIp{"2001:db8::1"}}}},
        {R"({"name":"block","arguments":{"target":"127.0.0.53"}})", SlmAction::Block, 70,
         "refuse BlockIp(127.0.0.53) — loopback — blocking it breaks local IPC", {}},
        {R"({"name":"block","arguments":{"target":"0.0.0.0"}})", SlmAction::Block, 70,
         "refuse BlockIp(0.0.0.0) — unspecified address (0.0.0.0/::) — would match all traffic", {}},
        {R"({"name":"block","arguments":{"target":"/etc"}})", SlmAction::Block, 70,
         "refuse BlockFile(/etc) — critical system path", {}},
        {R"({"name":"block","arguments":{"target":"/home/u/.ssh/id_rsa"}})", SlmAction::Block, 70,
         "install BlockFile(/home/u/.ssh/id_rsa)", {L0Rule{L0Rule::BlockFile{"/home/u/.ssh/id_rsa"}}}},
        {R"({"name":"block","arguments":{"target":"evil.example.com"}})", SlmAction::Block, 70,
         "refuse Block hostname 'evil.example.com' — eBPF enforces on IPs; hostnames are handled by the "
         "inspection proxy, not L0",
         {}},
        {R"({"name":"block","arguments":{"target":"rm -rf x.y"}})", SlmAction::Block, 70,
         "refuse Block target 'rm -rf x.y' — empty or unrecognised target", {}},
        {R"({"name":"block","arguments":{"target":"  "}})", SlmAction::Block, 70,
         "refuse Block target '' — empty or unrecognised target", {}},
        {R"({"name":"quarantine","arguments":{"pid":0}})", SlmAction::Block, 95,
         "refuse ContainPid(0) — session-wide sentinel — expand to session pids upstream, not a single ContainPid", {}},
        {R"({"name":"quarantine","arguments":{"pid":1}})", SlmAction::Block, 95,
         "refuse ContainPid(1) — refusing to contain pid 1 (init)", {}},
        {R"({"name":"quarantine","arguments":{"pid":4242}})", SlmAction::Block, 95, "install ContainPid(4242)",
         {L0Rule{L0Rule::ContainPid{4242}}}},
    };
    for (const auto& c : cases) {
        auto v = parsed(c.call).to_verdict("m", 7, guard);
        EXPECT_EQ(v.action, c.action) << c.call;
        EXPECT_EQ(v.risk_score, c.risk) << c.call;
        EXPECT_EQ(v.compiled_rules, std::vector<std::string>{c.line}) << c.call;
        EXPECT_EQ(v.l0_rules, c.rules) << c.call;
        EXPECT_EQ(v.model, "m");
        EXPECT_EQ(v.latency_ms, 7u);
    }
    auto v = parsed(R"({"name":"block","arguments":{"rationale":"reads secrets","target":"x"}})").to_verdict("m", 0, guard);
    EXPECT_EQ(v.explanation, "[block] reads secrets");
}

TEST(ToolCall, GuardRefusesSystemDaemonAndForeignTargets) {
    test::TempDir dir("hv-guard");
    std::filesystem::create_symlink("/etc/shadow", dir / "shadow-link");
    const auto own = dir.write("own.jsonl", "");
    ProvenanceGraph g;
    graph::EventNode e;
    e.pid = 777;
    g.add_node("evt:a", e);
    const auto guard = RuleGuard::for_judgment(g, {own});
    const std::string daemon_pid = std::to_string(::getpid());

    log::Capture cap(true);
    const std::pair<std::string, std::string> cases[] = {
        {R"({"name":"block","arguments":{"target":"/etc/passwd"}})",
         "refuse BlockFile(/etc/passwd) — system or daemon path, not blockable by a model verdict"},
        {R"({"name":"block","arguments":{"target":"/tmp/../etc/shadow"}})",
         "refuse BlockFile(/tmp/../etc/shadow) — system or daemon path, not blockable by a model verdict"},
        {R"({"name":"block","arguments":{"target":")" + (dir / "shadow-link").string() + R"("}})",
         "refuse BlockFile(" + (dir / "shadow-link").string() +
             ") — system or daemon path, not blockable by a model verdict"},
        {R"({"name":"block","arguments":{"target":"/lib64/x.so"}})",
         "refuse BlockFile(/lib64/x.so) — system or daemon path, not blockable by a model verdict"},
        {R"({"name":"block","arguments":{"target":")" + own.string() + R"("}})",
         "refuse BlockFile(" + own.string() + ") — system or daemon path, not blockable by a model verdict"},
        {R"({"name":"quarantine","arguments":{"pid":)" + daemon_pid + "}}",
         "refuse ContainPid(" + daemon_pid + ") — refusing to contain the daemon itself"},
        {R"({"name":"quarantine","arguments":{"pid":778}})",
         "refuse ContainPid(778) — pid not in the judged activity"},
    };
    for (const auto& [call, line] : cases) {
        auto v = parsed(call).to_verdict("m", 0, guard);
        EXPECT_EQ(v.compiled_rules, std::vector<std::string>{line}) << call;
        EXPECT_TRUE(v.l0_rules.empty()) << call;
    }
    const auto refused = cap.find("edge brain L0 rule refused");
    ASSERT_EQ(refused.size(), std::size(cases));
    EXPECT_EQ(*refused[0].field("rule"), "BlockFile(/etc/passwd)");
    EXPECT_EQ(refused[0].level, log::Level::Warn);

    // An address of this machine (loopback aside, which has its own refusal).
    for (const auto& addr : guard.local_addresses) {
        if (addr.starts_with("127.") || addr == "::1" || addr.find('%') != std::string::npos) continue;
        auto v = parsed(R"({"name":"block","arguments":{"target":")" + addr + R"("}})").to_verdict("m", 0, guard);
        EXPECT_EQ(v.compiled_rules, std::vector<std::string>{"refuse BlockIp(" + addr + ") — address of this machine"});
    }
    EXPECT_EQ(parsed(R"({"name":"quarantine","arguments":{"pid":777}})").to_verdict("m", 0, guard).l0_rules.size(), 1u);
}

TEST(RuleCompiler, TruncateCountsCharacters) {
    EXPECT_EQ(rule_compiler::truncate("  short  "), "short");
    EXPECT_EQ(rule_compiler::truncate(std::string(60, 'h')), std::string(40, 'h') + "…");
    std::string wide;
    for (int i = 0; i < 41; ++i) wide += "é";
    std::string forty;
    for (int i = 0; i < 40; ++i) forty += "é";
    EXPECT_EQ(rule_compiler::truncate(wide), forty + "…");
    EXPECT_EQ(rule_compiler::truncate(forty), forty);
}

TEST(RuleCompiler, DangerousPath) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/", "filesystem root"},
        {"//", "filesystem root"},
        {"  ", "filesystem root"},
        {" /usr/bin/ ", "critical system path"},
        {"/opt/app/node", "basename the monitored agent needs to run (would brick it)"},
        {"/usr/bin/bash", "basename the monitored agent needs to run (would brick it)"},
        {"/tmp/x", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"/ETC", std::nullopt},
    };
    for (const auto& [in, want] : cases) {
        auto got = rule_compiler::dangerous_path(in);
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, want) << in;
    }
}

TEST(Verdict, JsonForm) {
    SlmVerdict v;
    v.risk_score = 95;
    v.explanation = "[quarantine] x";
    v.action = SlmAction::Block;
    v.model = "functiongemma-hv";
    v.latency_ms = 3;
    v.compiled_rules = {"install ContainPid(9)"};
    v.l0_rules = {L0Rule{L0Rule::ContainPid{9}}, L0Rule{L0Rule::BlockFile{"/x"}}, L0Rule{L0Rule::BlockIp{"1.2.3.4"}}};
    EXPECT_EQ(v.to_json().dump(),
              R"j({"risk_score":95,"explanation":"[quarantine] x","action":"block","model":"functiongemma-hv",)j"
              R"j("latency_ms":3,"compiled_rules":["install ContainPid(9)"],"l0_rules":[{"rule":"contain_pid","pid":9},)j"
              R"j({"rule":"block_file","path":"/x"},{"rule":"block_ip","ip":"1.2.3.4"}]})j");
}

}  // namespace
}  // namespace hv::analyzer
