// Threat delivery on real paths: the socket subscriber's line, the SIEM receiver's datagram and
// the audit entries of each kind, and what an unrenderable payload still leaves behind.
#include <gtest/gtest.h>

#include "analyzer/attack_chain.hpp"
#include "analyzer/intent_diff.hpp"
#include "pipeline/threats.hpp"
#include "pipeline_fixture.hpp"

namespace {

using namespace hv;

SecurityEvent sudo_event() {
    SecurityEvent e;
    e.id = "77-1";
    e.kind = EventKind::ProcessExec;
    e.pid = 77;
    e.process = "claude";
    e.target = "/usr/bin/sudo";
    e.allowed = false;
    e.timestamp = time::from_unix_seconds(1'740'824'400);
    return e;
}

using ThreatDelivery = test::PipelineFixture;

TEST_F(ThreatDelivery, PrivilegeEscalationAuditsEachSessionThenBroadcastsAndQueues) {
    const auto sinks = this->sinks();
    const SecurityEvent e = sudo_event();
    pipeline::audit_privilege_escalation(sinks, e, "sudo", "s-1");
    pipeline::audit_privilege_escalation(sinks, e, "sudo", "s-2");
    pipeline::send_privilege_escalation(sinks, e, "sudo");

    const std::string payload = R"({"type":"privilege_escalation","kind":"sudo","process":"claude",)"
                                R"("target":"/usr/bin/sudo","pid":77,"timestamp":"2025-03-01T10:20:00Z"})";
    EXPECT_EQ(next_line(), R"({"type":"threat","payload":)" + payload + "}");
    EXPECT_EQ(next_siem(), payload);
    EXPECT_EQ(audit_payloads(),
              (std::vector<std::string>{
                  R"(security_event {"event":"privilege_escalation","session_id":"s-1","kind":"sudo","process":"claude","target":"/usr/bin/sudo","pid":77,"blocked":true})",
                  R"(security_event {"event":"privilege_escalation","session_id":"s-2","kind":"sudo","process":"claude","target":"/usr/bin/sudo","pid":77,"blocked":true})"}));
}

TEST_F(ThreatDelivery, UnrenderableChainSendsNothingButIsAudited) {
    const auto sinks = this->sinks();
    analyzer::AttackChain chain;
    chain.id = "chain-AC-002-1";
    chain.pattern_id = "AC-002";
    chain.pattern_name = "Reverse shell";
    chain.description = "bad \xff bytes";
    chain.session_id = "s-1";
    chain.severity = analyzer::correlation::Severity::Critical;
    pipeline::send_attack_chain(sinks, chain);
    // A later threat is the first thing either reader sees.
    pipeline::send_privilege_escalation(sinks, sudo_event(), "su");
    EXPECT_NE(next_line().find(R"("kind":"su")"), std::string::npos);
    EXPECT_NE(next_siem().find(R"("kind":"su")"), std::string::npos);
    EXPECT_EQ(audit_payloads(),
              (std::vector<std::string>{
                  R"(security_event {"event":"attack_chain_detected","session_id":"s-1","pattern":"Reverse shell","severity":"critical","mitre":null,"auto_killed":false})"}));
}

TEST_F(ThreatDelivery, SafetyBypassFlagGoesOutDirectlyAndIsAudited) {
    const auto sinks = this->sinks();
    SecurityEvent e = sudo_event();
    e.process = "gemini";
    pipeline::send_yolo_flag(sinks, e, "--yolo", "Gemini CLI", "gemini --yolo", "auto-gemini-77");
    pipeline::send_short_yolo_flag(sinks, e, "auto-gemini-77");
    const std::string first = next_line();
    EXPECT_NE(first.find(R"({"type":"threat","payload":{"type":"yolo_flag_detected","severity":"critical","flag":"--yolo",)"),
              std::string::npos)
        << first;
    EXPECT_NE(next_line().find(R"("flag":"-y","agent":"Claude Code")"), std::string::npos);
    // Two direct sends in tasks of their own: either may arrive first.
    std::string a = next_siem(), b = next_siem();
    if (a.find(R"("flag":"-y")") != std::string::npos) std::swap(a, b);
    EXPECT_EQ(R"({"type":"threat","payload":)" + a + "}", first);
    EXPECT_NE(b.find(R"("flag":"-y")"), std::string::npos);
    EXPECT_EQ(audit_payloads(),
              (std::vector<std::string>{
                  R"(security_event {"event":"yolo_flag_detected","flag":"--yolo","process":"gemini","pid":77,"session_id":"auto-gemini-77","cmdline":"gemini --yolo"})"}));
}

TEST_F(ThreatDelivery, RecordPayloadReachesSocketAndSiemWithTheSameText) {
    // Texts that need escapes and a non-ASCII one: the socket line and the SIEM copy both hold
    // the payload exactly as its record renders.
    analyzer::IntentDiff diff;
    diff.id = "d-1";
    diff.session_id = "s-\"1\"";
    diff.pid = 77;
    diff.declared_intent = "none";
    diff.observed_behavior = "privilege escalation [sequence: cred_read \u2192 dns\n]";
    diff.severity = analyzer::DiffSeverity::Critical;
    diff.events.push_back(sudo_event());
    diff.detected_at = "2025-03-01T10:20:00+00:00";
    pipeline::send_intent_mismatch(this->sinks(), diff);

    const std::string payload =
        R"({"id":"d-1","session_id":"s-\"1\"","pid":77,"declared_intent":"none",)"
        "\"observed_behavior\":\"privilege escalation [sequence: cred_read \u2192 dns\\n]\","
        R"("severity":"critical","events":[{"id":"77-1","kind":"process_exec","pid":77,"uid":0,)"
        R"("process":"claude","target":"/usr/bin/sudo","allowed":false,"reason":null,)"
        R"("timestamp":"2025-03-01T10:20:00Z"}],"detected_at":"2025-03-01T10:20:00+00:00","trace_id":null})";
    EXPECT_EQ(next_line(), R"({"type":"threat","payload":)" + payload + "}");
    EXPECT_EQ(next_siem(), payload);
}

TEST_F(ThreatDelivery, NoSiemTargetStartsNoSendAndStillBroadcasts) {
    siem_->update_config({});
    auto sinks = this->sinks();
    pipeline::send_short_yolo_flag(sinks, sudo_event(), "s");
    EXPECT_NE(next_line().find("yolo_flag_detected"), std::string::npos);
}

}  // namespace
