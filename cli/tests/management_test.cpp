// The layouts of the session, escalation, audit, policy, network, enforcement and file-access
// commands, from replies of every shape.
#include <gtest/gtest.h>

#include "audit.hpp"
#include "client.hpp"
#include "policy.hpp"
#include "rules.hpp"
#include "sessions.hpp"

namespace hv::cli {
namespace {

Json js(std::string_view text) { return *parse_json(text); }

std::string rule_of(size_t n) {
    std::string rule;
    for (size_t i = 0; i < n; ++i) rule += "\u2500";
    return rule;
}

const std::string kSessionHeading =
    "ID                                     STATE        ACTOR                AGENT              JIT    EVENTS\n" +
    rule_of(105) + "\n";

const char* const kTwoSessions = R"([
  {"id":"s-live","state":"ACTIVE","actor":"claude","agent_type":"claude","privileged":true,
   "jit_identities":[{"jit_id":"a","revoked":false},{"jit_id":"b","revoked":true},{"jit_id":"c"}],"event_count":4},
  {"id":"s-ended","state":"TERMINATED","actor":"gemini","agent_type":"gemini","privileged":false,"event_count":2}
])";

const std::string kLiveRow =
    "s-live                                 \x1b[32mACTIVE      \x1b[0m \x1b[33m\u2691\x1b[0mclaude              claude             2      4\n";
const std::string kEndedRow =
    "s-ended                                \x1b[31mTERMINATED  \x1b[0m  gemini              gemini             0      2\n";

TEST(RenderSessions, FiltersAndRows) {
    const Json sessions = js(kTwoSessions);
    EXPECT_EQ(render_sessions(sessions, "live"), kSessionHeading + kLiveRow + "\n1 session(s) shown.\n");
    EXPECT_EQ(render_sessions(sessions, "ended"), kSessionHeading + kEndedRow + "\n1 session(s) shown.\n");
    for (const char* filter : {"all", "x", "LIVE"})
        EXPECT_EQ(render_sessions(sessions, filter), kSessionHeading + kLiveRow + kEndedRow + "\n2 session(s) shown.\n")
            << filter;
    for (const char* reply : {"[]", "{}", "null", R"([{"state":"active"}])"})
        EXPECT_EQ(render_sessions(js(reply), "live"), "No sessions.\n") << reply;
}

TEST(RenderSessions, LongIdsPushTheRowAndStrangeMembersFallBack) {
    const std::string id(40, 'x');
    EXPECT_EQ(render_sessions(js(R"([{"id":")" + id + R"(","state":"EXPIRED","jit_identities":[1,{"revoked":"true"}],"event_count":-1}])"), "all"),
              kSessionHeading + id + " \x1b[90mEXPIRED     \x1b[0m  ?                   ?                  2      0\n" +
                  "\n1 session(s) shown.\n");
    EXPECT_EQ(render_sessions(js(R"([{"id":"a\u001b[2J","state":"PENDING","actor":"x\u009b"}])"), "live"),
              kSessionHeading + "a\\u{1b}[2J" + std::string(28, ' ') + " \x1b[34mPENDING     \x1b[0m  x\\u{9b}" +
                  std::string(12, ' ') + " ?                  0      0\n\n1 session(s) shown.\n");
}

TEST(SessionStateColour, ExactTexts) {
    EXPECT_EQ(session_state_colour("ACTIVE"), "\x1b[32m");
    EXPECT_EQ(session_state_colour("PENDING"), "\x1b[34m");
    EXPECT_EQ(session_state_colour("WAITING_APPROVAL"), "\x1b[33m");
    EXPECT_EQ(session_state_colour("TERMINATED"), "\x1b[31m");
    for (const char* other : {"EXPIRED", "active", "", "?"}) EXPECT_EQ(session_state_colour(other), "\x1b[90m") << other;
}

TEST(RenderEscalations, ListAndEmpty) {
    EXPECT_EQ(render_escalations(js(R"([
        {"escalation_id":"e1","session_id":"s1","actor":"claude","agent_type":"claude","tool_name":"bash",
         "reason":"needs root","requested_at":"2026-01-01T00:00:00Z","privileged":true},
        {"escalation_id":"e2\u001b"}])")),
              "2 pending escalation(s):\n\n"
              "  \x1b[33me1\x1b[0m \x1b[33m[PRIVILEGED]\x1b[0m\n"
              "    Session: s1  Actor: claude\n"
              "    Tool:    \x1b[36mbash\x1b[0m\n"
              "    Reason:  needs root\n"
              "    At:      2026-01-01T00:00:00Z\n"
              "    \u2192 hv escalations approve e1\n"
              "    \u2192 hv escalations deny    e1\n"
              "\n"
              "  \x1b[33me2\\u{1b}\x1b[0m\n"
              "    Session: ?  Actor: ?\n"
              "    Tool:    \x1b[36m?\x1b[0m\n"
              "    Reason:  ?\n"
              "    At:      ?\n"
              "    \u2192 hv escalations approve e2\\u{1b}\n"
              "    \u2192 hv escalations deny    e2\\u{1b}\n"
              "\n");
    for (const char* reply : {"[]", "{}", "null"})
        EXPECT_EQ(render_escalations(js(reply)), "\x1b[32m\u2713\x1b[0m No pending escalations.\n") << reply;
}

TEST(RenderResolution, MessageOrFallback) {
    EXPECT_EQ(render_resolution(js("{}"), false), "\x1b[31mDenied\x1b[0m\n");
    EXPECT_EQ(render_resolution(js("null"), true), "\x1b[32mApproved\x1b[0m\n");
    EXPECT_EQ(render_resolution(js(R"({"message":7})"), true), "\x1b[32mApproved\x1b[0m\n");
    EXPECT_EQ(render_resolution(js(R"({"message":"gone\n"})"), false), "\x1b[31mgone\\u{a}\x1b[0m\n");
}

TEST(AuditSummary, CompactAndCutAtCharacters) {
    EXPECT_EQ(audit_summary(js(R"({"payload":{"a":1}})")), R"({"a":1})");
    EXPECT_EQ(audit_summary(js(R"({"seq":1})")), "null");
    EXPECT_EQ(audit_summary(js(R"({"payload":null})")), "null");
    EXPECT_EQ(audit_summary(js("[1]")), "null");
    // {"k":"…"} is 8 bytes around the text: a 53-byte text makes 61 bytes.
    const std::string text53(53, 'x');
    EXPECT_EQ(audit_summary(js(R"({"payload":{"k":")" + text53 + R"("}})")), R"({"k":")" + text53 + "\"\u2026");
    const std::string text52(52, 'x');
    EXPECT_EQ(audit_summary(js(R"({"payload":{"k":")" + text52 + R"("}})")), R"({"k":")" + text52 + R"("})");
    // Bytes 59 and 60 (counted from 0) are one two-byte character: the cut goes back to byte 59.
    const std::string text = std::string(53, 'x') + "\u00e9" + "yy";
    EXPECT_EQ(audit_summary(js(R"({"payload":{"k":")" + text + R"("}})")),
              R"({"k":")" + std::string(53, 'x') + "\u2026");
    // Controls inside the payload stay escaped.
    EXPECT_EQ(audit_summary(js(R"({"payload":"a\u001b\u007f\u0085"})")), R"("a\u001b\u007f\u0085")");
}

TEST(RenderAudit, TableAndEmpty) {
    EXPECT_EQ(render_audit(js(R"([{"seq":3,"timestamp":"2026-01-01T00:00:00.000000Z","entry_type":"session_created","payload":{"a":1}},
                                  {"seq":"x","entry_type":"policy_change\r"}])")),
              "SEQ    TIME                       TYPE                       SUMMARY\n" + rule_of(100) + "\n" +
                  "3      2026-01-01T00:00:00.000000Z session_created            {\"a\":1}\n"
                  "0      ?                          policy_change\\u{d}         null\n"
                  "\n2 entries shown.\n");
    for (const char* reply : {"[]", "{}", "null"}) EXPECT_EQ(render_audit(js(reply)), "No audit entries.\n") << reply;
}

TEST(RenderAuditVerify, Verdicts) {
    EXPECT_EQ(render_audit_verify(js(R"({"valid":true,"first_invalid":null,"message":"Chain integrity verified."})")),
              "\x1b[32m\u2713 Chain integrity verified.\x1b[0m\n");
    EXPECT_EQ(render_audit_verify(js(R"({"valid":false,"message":"broken","first_invalid":12})")),
              "\x1b[31m\u2717 broken\x1b[0m\n  First invalid sequence: 12\n");
    EXPECT_EQ(render_audit_verify(js(R"({"valid":false,"message":"broken"})")), "\x1b[31m\u2717 broken\x1b[0m\n");
    EXPECT_EQ(render_audit_verify(js(R"({"valid":"true","first_invalid":-1})")), "\x1b[31m\u2717 \x1b[0m\n");
}

TEST(ColorAction, ThreeWordsColouredTheRestUnchanged) {
    EXPECT_EQ(color_action("block"), "\x1b[31mblock\x1b[0m");
    EXPECT_EQ(color_action("alert"), "\x1b[33malert\x1b[0m");
    EXPECT_EQ(color_action("observe"), "\x1b[36mobserve\x1b[0m");
    for (const char* other : {"allow", "Block", "", "?"}) EXPECT_EQ(color_action(other), other) << other;
}

TEST(RenderEnforcement, FixedOrderKnownStringsOnly) {
    EXPECT_EQ(render_enforcement(js(R"({"default_action":"alert","categories":{"foo":"alert","tool_misuse":"observe","credential_access":"block","rogue_agent":3}})")),
              "Enforcement posture:\n"
              "  default: \x1b[33malert\x1b[0m\n"
              "  categories:\n"
              "    credential_access        \x1b[31mblock\x1b[0m\n"
              "    tool_misuse              \x1b[36mobserve\x1b[0m\n");
    EXPECT_EQ(render_enforcement(js(R"({"default_action":"block","categories":[]})")),
              "Enforcement posture:\n  default: \x1b[31mblock\x1b[0m\n");
    EXPECT_EQ(render_enforcement(js("[1]")), "Enforcement posture:\n  default: ?\n");
}

TEST(RenderFileAccessRules, VerdictsAndSources) {
    EXPECT_EQ(render_file_access_rules(js(R"({"rules":[{"id":"r1","pattern":"*id_rsa","action":"block","source":"builtin"},
                                                        {"id":"r2","pattern":"/home/u/.env","action":"allow"},{}]})")),
              "File access rules (3):\n"
              "  [r1] \x1b[31mBLOCK\x1b[0m *id_rsa  (builtin)\n"
              "  [r2] \x1b[32mALLOW\x1b[0m /home/u/.env  (custom)\n"
              "  [?] \x1b[32mALLOW\x1b[0m ?  (custom)\n");
    for (const char* reply : {R"({"rules":[]})", R"({"rules":{}})", "[]"})
        EXPECT_EQ(render_file_access_rules(js(reply)), "No file access rules.\n") << reply;
}

TEST(RenderNetwork, ModesAndEnforce) {
    EXPECT_EQ(render_network(js(R"({"mode":"high","enforce":"observe"})")),
              "Network Policy:\n"
              "  Mode:    \x1b[36mhigh\x1b[0m  \u2014 All outbound + consent for new destinations\n"
              "  Enforce: \x1b[33mobserve\x1b[0m (violations logged)\n");
    EXPECT_EQ(render_network(js(R"({"mode":"low","enforce":"enforce"})")),
              "Network Policy:\n"
              "  Mode:    \x1b[36mlow\x1b[0m  \u2014 Only agent PID allowed\n"
              "  Enforce: \x1b[31menforce\x1b[0m (violations blocked)\n");
    EXPECT_EQ(render_network(js(R"({"mode":"max","enforce":true})")),
              "Network Policy:\n"
              "  Mode:    \x1b[36mmax\x1b[0m  \u2014 \n"
              "  Enforce: \x1b[33mobserve\x1b[0m (violations logged)\n");
    EXPECT_EQ(network_mode_description("medium"), "Agent PID + child tree allowed");
    EXPECT_EQ(render_network_update(js(R"({"ok":true,"mode":"medium","enforce":"observe"})")),
              "Network policy updated:\n  mode: medium  enforce: observe\n");
}

TEST(CheckRequestPath, ControlCharactersAnywhereInThePath) {
    for (const char* url : {"http://h:1/api/v1/sessions/a b/%2F?x=1&y=\u00e9", "http://h:1", "/x\xc2\xa0"})
        EXPECT_TRUE(check_request_path(url).has_value()) << url;
    for (const char* url : {"http://h:1/a\rb", "http://h:1/a\n", "http://h:1/a?q=\t", "http://h:1/\x7f", "http://h:1/\xc2\x9b",
                            "http://h:1/a\x1b[2J"}) {
        auto r = check_request_path(url);
        ASSERT_FALSE(r.has_value()) << url;
        EXPECT_EQ(r.error().to_string(), "Invalid character in request path");
    }
}

}  // namespace
}  // namespace hv::cli
