// The layouts of the monitoring commands, from replies of every shape.
#include <gtest/gtest.h>

#include "monitoring.hpp"
#include "view.hpp"

namespace hv::cli {
namespace {

Json j(std::string_view text) { return *parse_json(text); }

const std::string kHeading =
    "TIME                       VERDICT KIND                   PROCESS[PID]             TARGET\n" + [] {
        std::string rule;
        for (int i = 0; i < 100; ++i) rule += "\u2500";
        return rule + "\n";
    }();

TEST(Lookups, LenientFallbacks) {
    const Json v = j(R"({"s":"x","n":-3,"f":1.5,"u":7,"l":[1],"o":{}})");
    EXPECT_EQ(text_member(v, "s"), "x");
    EXPECT_EQ(text_member(v, "n"), "?");
    EXPECT_EQ(text_member(v, "missing", "threat"), "threat");
    EXPECT_EQ(count_member(v, "u"), 7u);
    for (const char* k : {"n", "f", "s", "missing"}) EXPECT_EQ(count_member(v, k), 0u) << k;
    EXPECT_EQ(list_member(v, "l").size(), 1u);
    EXPECT_TRUE(list_member(v, "o").empty());
    for (const char* text : {"null", "5", "[1]"}) {
        EXPECT_EQ(text_member(j(text), "s"), "?");
        EXPECT_EQ(count_member(j(text), "u"), 0u);
    }
}

TEST(Shown, ControlCharactersAreWrittenAsEscapes) {
    EXPECT_EQ(shown("a\x1b[31mb"), "a\\u{1b}[31mb");
    EXPECT_EQ(shown("l1\nl2\r\t\x7f"), "l1\\u{a}l2\\u{d}\\u{9}\\u{7f}");
    EXPECT_EQ(shown("\xc2\x9b" "2J \xc2\x80 \xc2\xa0 \u00e9"), "\\u{9b}2J \\u{80} \xc2\xa0 \u00e9");
    EXPECT_EQ(shown("\xff"), "\xEF\xBF\xBD");
    // Line separators and the marks that reorder or hide text are escaped too; other text is not.
    EXPECT_EQ(shown("evil\u202egnp.exe"), "evil\\u{202e}gnp.exe");
    EXPECT_EQ(shown("a\u2028b\u2029c\u0085d"), "a\\u{2028}b\\u{2029}c\\u{85}d");
    EXPECT_EQ(shown("\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069\u200e\u200f\u061c"),
              "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{2066}\\u{2067}\\u{2068}\\u{2069}\\u{200e}\\u{200f}\\u{61c}");
    EXPECT_EQ(shown("\u2010\u2027\u202f\u2065\u206a \u4e2d \U0001f600"), "\u2010\u2027\u202f\u2065\u206a \u4e2d \U0001f600");
    EXPECT_EQ(pad("\u00e9t\u00e9", 5), "\u00e9t\u00e9  ");
    EXPECT_EQ(pad("toolong", 3), "toolong");
}

TEST(Pretty, TwoSpacesArrivalOrderAndEscapedControls) {
    EXPECT_EQ(pretty(j(R"({"z":1,"a":[true,null],"e":{}})")),
              "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    null\n  ],\n  \"e\": {}\n}");
    EXPECT_EQ(pretty(Json("\x1b\x7f\xc2\x85\xc2\x9f\xc2\xa0")), "\"\\u001b\\u007f\\u0085\\u009f\xc2\xa0\"");
    EXPECT_EQ(compact(Json("evil\u202egnp.exe\u2028\u2066\u200f\u2010")), "\"evil\\u202egnp.exe\\u2028\\u2066\\u200f\u2010\"");
    Json broken = Json::object();
    broken["k"] = std::string("\xff");
    EXPECT_EQ(pretty(broken), "{\n  \"k\": \"\xEF\xBF\xBD\"\n}");
}

TEST(RenderEvent, Verdicts) {
    struct Case {
        const char* event;
        const char* line;
    };
    for (auto c : {
             Case{R"({"id":"1","kind":"file_open","pid":42,"uid":0,"process":"cat","target":"/etc/passwd","allowed":true,"reason":null,"timestamp":"2026-01-01T00:00:00Z"})",
                  "2026-01-01T00:00:00Z  \x1b[32mALLOW\x1b[0m  file_open             cat[42]  \u2192  /etc/passwd\n"},
             Case{R"({"kind":"network_connect","process":"curl","pid":7,"target":"1.2.3.4:443","allowed":false,"reason":"Halvorin Security policy","timestamp":"t"})",
                  "t  \x1b[31mBLOCK\x1b[0m  network_connect       curl[7]  \u2192  1.2.3.4:443 (Halvorin Security policy)\n"},
             Case{R"({"allowed":false,"reason":"","event_type":"custom_kind_longer_than_twenty"})",
                  "?  \x1b[31mBLOCK\x1b[0m  custom_kind_longer_than_twenty  ?[0]  \u2192  ?\n"},
             Case{R"({"allowed":"false","kind":7,"pid":-1,"process":"evil\u001b[2J"})",
                  "?  \x1b[32mALLOW\x1b[0m  ?                     evil\\u{1b}[2J[0]  \u2192  ?\n"},
         }) {
        EXPECT_EQ(render_event(j(c.event)), c.line) << c.event;
    }
}

TEST(RenderStatus, Lines) {
    EXPECT_EQ(render_status(j(R"({"connected":true,"version":"0.1.0","threats_blocked":3,"events_total":9,"active_sessions":1,"waiting_approval":2,"ebpf_active":true})")),
              "Halvorin Security daemon  v0.1.0\n"
              "  Kernel driver:     \x1b[32mactive (eBPF)\x1b[0m\n"
              "  Active sessions:   1\n"
              "  Awaiting approval: \x1b[33m2\x1b[0m\n"
              "  Threats blocked:   3  (since daemon start)\n");
    EXPECT_EQ(render_status(j(R"({"ebpf_active":"true","waiting_approval":0})")),
              "Halvorin Security daemon  v?\n"
              "  Kernel driver:     \x1b[33mnot active \u2014 reboot may be required\x1b[0m\n"
              "  Active sessions:   0\n"
              "  Threats blocked:   0  (since daemon start)\n");
}

TEST(RenderEvents, ListingEmptyAndUnexpected) {
    const std::string e = R"({"kind":"file_open","pid":1,"process":"p","target":"t","allowed":true,"timestamp":"ts"})";
    const std::string line = "ts  \x1b[32mALLOW\x1b[0m  file_open             p[1]  \u2192  t\n";
    EXPECT_EQ(render_events(j(R"({"type":"events","payload":[)" + e + "," + e + "," + e + "]}")),
              kHeading + line + line + line + "\n3 events shown.\n");
    EXPECT_EQ(render_events(j(R"({"type":"events","payload":[]})")), "No events in last hour.\n");
    EXPECT_EQ(render_events(j(R"({"type":"error","message":"x"})")),
              "{\n  \"type\": \"error\",\n  \"message\": \"x\"\n}\n");
}

TEST(RenderThreatsAndDiffs, Layouts) {
    EXPECT_EQ(render_threats(j(R"([{"timestamp":"ts","kind":"file_open","process":"p","target":"t"},{"process":"q"}])")),
              "2 threats in last 24h:\n\n"
              "  [ts] \x1b[31mfile_open\x1b[0m  p  \u2192  t\n"
              "  [?] \x1b[31mthreat\x1b[0m  q  \u2192  ?\n");
    EXPECT_EQ(render_threats(j("[]")), "No threats in last 24h.\n");
    EXPECT_EQ(render_threats(j(R"({"error":"x"})")), "No threats in last 24h.\n");
    EXPECT_EQ(render_diffs(j(R"([{"a":1}])")), "1 mismatch(es):\n\n{\n  \"a\": 1\n}\n---\n");
    EXPECT_EQ(render_diffs(j("{}")), "No intent vs. behavior mismatches detected.\n");
}

TEST(RenderInventories, NhiAndShadowAi) {
    EXPECT_EQ(render_nhi(j(R"({"nhi_count":0,"identities":[{"actor":"x"}]})")),
              "\x1b[32m\u2713\x1b[0m No privileged NHI detected.\n");
    EXPECT_EQ(render_nhi(j(R"({"nhi_count":2})")),
              "\x1b[33m\u2691 2 privileged Non-Human Identities detected\x1b[0m\n\n");
    EXPECT_EQ(render_nhi(j(R"({"nhi_count":2,"identities":[{"actor":"a","agent_type":"claude","reason":"r","credentials_accessed":["/k",3,"/j"]},{"credentials_accessed":[1]}]})")),
              "\x1b[33m\u2691 2 privileged Non-Human Identities detected\x1b[0m\n\n"
              "  Actor: a  Type: claude\n  Reason: r\n  Credentials: /k, /j\n\n"
              "  Actor: ?  Type: ?\n  Reason: ?\n\n");
    EXPECT_EQ(render_shadow_ai(j(R"({"monitored_endpoints":12,"unauthorized_count":0})")),
              "Shadow AI Scan \u2014 monitoring 12 AI endpoints\n\x1b[32m\u2713\x1b[0m No unauthorized AI API usage detected.\n");
    EXPECT_EQ(render_shadow_ai(j(R"({"monitored_endpoints":1,"unauthorized_count":1,"detections":[{"provider":"openai","process":"py","pid":9,"target":"api.openai.com:443","timestamp":"ts"}]})")),
              "Shadow AI Scan \u2014 monitoring 1 AI endpoints\n"
              "\x1b[31m\u2717 1 unauthorized AI API call(s) detected\x1b[0m\n\n"
              "  \x1b[31m[SHADOW AI]\x1b[0m  openai\n"
              "    Process: py[9]  Target: api.openai.com:443\n"
              "    At: ts\n\n");
}

TEST(RenderSkillScan, SummaryResultsAndDetailCaps) {
    EXPECT_EQ(render_skill_scan(j(R"({"roots_found":0})")),
              "\x1b[33mNo AI agent skill surfaces found on this host.\x1b[0m\n");
    std::string reports;
    for (int i = 0; i < 7; ++i)
        reports += std::string(i ? "," : "") + R"({"path":"/s/)" + std::to_string(i) +
                   R"(","findings":[{"signals":["a","b"]},{"signals":[1,"c"]}]})";
    const Json scan = j(R"({"roots_found":2,"files_scanned":9,"overall_risk":"low","results":[)"
                        R"({"agent":"claude","kind":"skills","owner":"u","path":"/h/.claude","risk":"clean"},)"
                        R"({"agent":"cursor","kind":"rules","owner":"u","path":"/h/.cursor","risk":"high","injection_reports":[)" +
                        reports + R"(],"supply_findings":[{"risk_level":"medium","path":"/p"}]}]})");
    std::string expected =
        "\x1b[33m\u2691 Scanned 2 skill surface(s), 9 file(s) \u2014 overall risk: low\x1b[0m\n\n"
        "  \x1b[32m\u2713\x1b[0m claude/skills (u)  /h/.claude\n"
        "  \x1b[31m\u25cf cursor/rules\x1b[0m (u)  /h/.cursor\n"
        "    risk: \x1b[31mhigh\x1b[0m   injection findings: 7   supply-chain findings: 1\n";
    for (int i = 0; i < 5; ++i) expected += "      \u21b3 injection: /s/" + std::to_string(i) + "  a; b; c\n";
    expected += "      \u21b3 supply-chain [medium]: /p\n\n";
    EXPECT_EQ(render_skill_scan(scan), expected);
    EXPECT_EQ(render_skill_scan(j(R"({"roots_found":1,"files_scanned":1,"results":[{"risk":"odd"}]})")),
              "\x1b[31m\u2717 Scanned 1 skill surface(s), 1 file(s) \u2014 overall risk: unknown\x1b[0m\n\n"
              "  \x1b[33m\u25cf ?/?\x1b[0m (?)  ?\n"
              "    risk: \x1b[33modd\x1b[0m   injection findings: 0   supply-chain findings: 0\n\n");
}

TEST(RenderSessionEvents, TitleHeadingEvents) {
    EXPECT_EQ(render_session_events("s-1", j(R"({"session_id":"s-1","event_count":0,"events":[]})")),
              "Session s-1 \u2014 0 kernel event(s)\n\n" + kHeading);
    EXPECT_EQ(render_session_events("s-1", j(R"({"event_count":"x"})")), "Session s-1 \u2014 0 kernel event(s)\n\n");
}

}  // namespace
}  // namespace hv::cli
