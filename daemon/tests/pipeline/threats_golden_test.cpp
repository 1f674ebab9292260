// Every threat payload and every audit payload that goes with a threat, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "analyzer/attack_chain.hpp"
#include "analyzer/baseline.hpp"
#include "analyzer/intent_diff.hpp"
#include "analyzer/session_policy.hpp"
#include "analyzer/slm_verdict.hpp"
#include "pipeline/threats.hpp"
#include "scanner/injection.hpp"
#include "scanner/supply_chain.hpp"

namespace {

using namespace hv;
namespace threat = pipeline::threat;

const time::Timestamp kAt = time::from_unix_nanos(1'740'824'400'123'000'000);

SecurityEvent exec_event() {
    SecurityEvent e;
    e.id = "4242-1740824400123000000";
    e.kind = EventKind::ProcessExec;
    e.pid = 4242;
    e.uid = 1000;
    e.process = "claude";
    e.target = "/usr/bin/sudo";
    e.allowed = false;
    e.timestamp = kAt;
    return e;
}

std::string dump(const std::optional<json::Value>& v) { return v ? json::dump(*v) : "<none>"; }
std::string dump(const std::optional<std::string>& text) { return text.value_or("<none>"); }

TEST(ThreatPayload, SafetyBypassFlags) {
    EXPECT_EQ(dump(threat::yolo_flag(exec_event(), "--dangerously-skip-permissions", "Claude Code",
                                     "claude --dangerously-skip-permissions -p hi", "auto-claude-4242")),
              R"({"type":"yolo_flag_detected","severity":"critical","flag":"--dangerously-skip-permissions",)"
              R"("agent":"Claude Code","process":"claude","cmdline":"claude --dangerously-skip-permissions -p hi",)"
              R"("pid":4242,"session_id":"auto-claude-4242","timestamp":"2025-03-01T10:20:00.123Z",)"
              R"("description":"AI agent 'claude' launched with '--dangerously-skip-permissions' — all safety )"
              R"(guardrails bypassed."})");
    EXPECT_EQ(dump(threat::short_yolo_flag(exec_event(), "auto-claude-4242")),
              R"({"type":"yolo_flag_detected","severity":"critical","flag":"-y","agent":"Claude Code",)"
              R"("process":"claude","pid":4242,"session_id":"auto-claude-4242","timestamp":"2025-03-01T10:20:00.123Z"})");
    EXPECT_EQ(json::dump(threat::yolo_flag_audit(exec_event(), "--yolo", "gemini --yolo", "auto-gemini-7")),
              R"({"event":"yolo_flag_detected","flag":"--yolo","process":"claude","pid":4242,)"
              R"("session_id":"auto-gemini-7","cmdline":"gemini --yolo"})");
}

TEST(ThreatPayload, PrivilegeEscalationAndShellConfigTamper) {
    EXPECT_EQ(dump(threat::privilege_escalation(exec_event(), "sudo")),
              R"({"type":"privilege_escalation","kind":"sudo","process":"claude","target":"/usr/bin/sudo",)"
              R"("pid":4242,"timestamp":"2025-03-01T10:20:00.123Z"})");
    EXPECT_EQ(threat::privilege_escalation_audit(exec_event(), "sudo", "s-1").text(),
              R"({"event":"privilege_escalation","session_id":"s-1","kind":"sudo","process":"claude",)"
              R"("target":"/usr/bin/sudo","pid":4242,"blocked":true})");

    SecurityEvent write = exec_event();
    write.kind = EventKind::FileWrite;
    write.target = "/home/u/.bashrc";
    write.allowed = true;
    EXPECT_EQ(threat::privilege_escalation_audit(write, "su", "s-2").text(),
              R"({"event":"privilege_escalation","session_id":"s-2","kind":"su","process":"claude",)"
              R"("target":"/home/u/.bashrc","pid":4242,"blocked":false})");
    EXPECT_EQ(dump(threat::config_tamper(write, std::nullopt)),
              R"({"type":"config_tamper","severity":"critical","process":"claude","target":"/home/u/.bashrc",)"
              R"("pid":4242,"session_id":null,"timestamp":"2025-03-01T10:20:00.123Z","description":"AI agent )"
              R"('claude' attempted to modify shell config '/home/u/.bashrc'. This matches the NX attack pattern )"
              R"(where malware appends shutdown/persistence commands to .bashrc."})");
    EXPECT_NE(dump(threat::config_tamper(write, "s-9")).find(R"("session_id":"s-9",)"), std::string::npos);
    SecurityEvent odd = write;
    odd.target = "/h/a\"b\n\x01.bashrc";
    EXPECT_NE(dump(threat::config_tamper(odd, "s-9")).find(R"("target":"/h/a\"b\n\u0001.bashrc","pid")"),
              std::string::npos);
    EXPECT_EQ(threat::config_tamper_audit(odd).text(),
              R"({"event":"config_tamper_blocked","process":"claude","target":"/h/a\"b\n\u0001.bashrc","pid":4242})");
    EXPECT_EQ(threat::config_tamper_audit(write).text(),
              R"({"event":"config_tamper_blocked","process":"claude","target":"/home/u/.bashrc","pid":4242})");
}

TEST(ThreatPayload, AnalyzerRecords) {
    analyzer::BaselineViolation violation{"s-1", "evt-9", analyzer::ActivityClass::NetworkConnect, "blocked",
                                          "no network for docs agents", "claude", "203.0.113.5:443", 4242, kAt};
    EXPECT_EQ(dump(threat::baseline_violation(violation)),
              R"({"session_id":"s-1","event_id":"evt-9","activity_class":"network_connect","action_taken":"blocked",)"
              R"("rule_description":"no network for docs agents","process":"claude","target":"203.0.113.5:443",)"
              R"("pid":4242,"timestamp":"2025-03-01T10:20:00.123Z"})");

    SecurityEvent seen = exec_event();
    seen.reason = "sudo";
    analyzer::IntentDiff diff{"0f8fad5b-d9cb-469f-a165-70867728950e", "s-1", 4242, "file_read", "shell_execution",
                              analyzer::DiffSeverity::High, {seen}, "2025-03-01T10:20:00.123+00:00", std::nullopt};
    EXPECT_EQ(dump(threat::intent_mismatch(diff)),
              R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","session_id":"s-1","pid":4242,)"
              R"("declared_intent":"file_read","observed_behavior":"shell_execution","severity":"high","events":[)" +
                  seen.to_json() + R"(],"detected_at":"2025-03-01T10:20:00.123+00:00","trace_id":null})");

    EXPECT_EQ(dump(threat::high_risk_event(seen)),
              R"({"id":"4242-1740824400123000000","kind":"process_exec","pid":4242,"uid":1000,"process":"claude",)"
              R"("target":"/usr/bin/sudo","allowed":false,"reason":"sudo","timestamp":"2025-03-01T10:20:00.123Z"})");

    analyzer::AttackChain chain;
    chain.id = "chain-AC-001-1740824400123000000";
    chain.pattern_id = "AC-001";
    chain.pattern_name = "Credential theft and exfiltration";
    chain.description = "read keys, then send";
    chain.session_id = "s-1";
    chain.severity = analyzer::correlation::Severity::Critical;
    chain.matched_events = {{"evt-1", 1, analyzer::ActivityClass::CredentialAccess, "/home/u/.ssh/id_rsa", "claude",
                             4242, kAt}};
    chain.detected_at = kAt;
    chain.mitre_id = "T1552";
    EXPECT_EQ(dump(threat::attack_chain(chain)),
              R"({"id":"chain-AC-001-1740824400123000000","pattern_id":"AC-001","pattern_name":)"
              R"("Credential theft and exfiltration","description":"read keys, then send","session_id":"s-1",)"
              R"("severity":"critical","matched_events":[{"event_id":"evt-1","step_order":1,"activity":)"
              R"("credential_access","target":"/home/u/.ssh/id_rsa","process":"claude","pid":4242,)"
              R"("timestamp":"2025-03-01T10:20:00.123Z"}],"detected_at":"2025-03-01T10:20:00.123Z","mitre_id":"T1552"})");
    EXPECT_EQ(json::dump(threat::attack_chain_audit(chain)),
              R"({"event":"attack_chain_detected","session_id":"s-1","pattern":"Credential theft and exfiltration",)"
              R"("severity":"critical","mitre":"T1552","auto_killed":false})");
    chain.mitre_id.reset();
    chain.severity = analyzer::correlation::Severity::High;
    EXPECT_EQ(json::dump(threat::attack_chain_audit(chain)),
              R"({"event":"attack_chain_detected","session_id":"s-1","pattern":"Credential theft and exfiltration",)"
              R"("severity":"high","mitre":null,"auto_killed":false})");

    analyzer::AnomalyReport report{"claude", "s-1", 72, true, false,
                                   {{analyzer::AnomalyKind::NewDirectory, "first write under /etc", 40, "/etc/x"}}, kAt};
    EXPECT_EQ(dump(threat::baseline_anomaly(report)),
              R"({"agent_name":"claude","session_id":"s-1","total_score":72,"is_high":true,"is_medium":false,)"
              R"("findings":[{"kind":"new_directory","description":"first write under /etc","score":40,)"
              R"("detail":"/etc/x"}],"generated_at":"2025-03-01T10:20:00.123Z"})");

    analyzer::SlmVerdict verdict{12, "benign build", analyzer::SlmAction::Allow, "gemma3:4b", 840, {"rule a"},
                                 {analyzer::L0Rule{analyzer::L0Rule::ContainPid{4242}}}};
    EXPECT_EQ(dump(threat::model_verdict(verdict)),
              R"({"risk_score":12,"explanation":"benign build","action":"allow","model":"gemma3:4b",)"
              R"("latency_ms":840,"compiled_rules":["rule a"],"l0_rules":[{"rule":"contain_pid","pid":4242}]})");
}

TEST(ThreatPayload, PackageSkillAndExfiltration) {
    pipeline::VulnerablePackage pkg{"left-pad", std::nullopt, "npm", 1, {"CVE-2024-0001"}, 9.8f,
                                    "left-pad@latest: 1 vuln(s) [CVE-2024-0001]", "4242-1740824400123000000"};
    // The audit entry of this row is the payload itself.
    EXPECT_EQ(dump(threat::vulnerable_package(pkg)),
              R"({"event":"vulnerable_package_install","package":"left-pad","version":null,"ecosystem":"npm",)"
              R"("vuln_count":1,"cve_ids":["CVE-2024-0001"],"highest_cvss":9.800000190734863,)"
              R"("summary":"left-pad@latest: 1 vuln(s) [CVE-2024-0001]","event_id":"4242-1740824400123000000"})");
    pkg.version = "1.3.0";
    pkg.cve_ids.clear();
    pkg.highest_cvss = 7.5f;
    pkg.summary = "left-pad@1.3.0: 1 vuln(s) [GHSA-1]";
    EXPECT_EQ(dump(threat::vulnerable_package(pkg)),
              R"({"event":"vulnerable_package_install","package":"left-pad","version":"1.3.0","ecosystem":"npm",)"
              R"("vuln_count":1,"cve_ids":[],"highest_cvss":7.5,"summary":"left-pad@1.3.0: 1 vuln(s) [GHSA-1]",)"
              R"("event_id":"4242-1740824400123000000"})");
    pkg.highest_cvss.reset();
    EXPECT_NE(dump(threat::vulnerable_package(pkg)).find(R"("highest_cvss":null,)"), std::string::npos);

    scanner::ScanReport scan;
    scan.path = "/home/u/.claude/skills/x/SKILL.md";
    scan.blake3_hex = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
    scan.findings = {{scanner::FindingKind::SecretDetected, "AWS access key", scan.path}};
    scan.risk_level = scanner::RiskLevel::High;
    scan.scanned_at = kAt;
    EXPECT_EQ(dump(threat::skill_supply_chain(scan)),
              R"({"path":"/home/u/.claude/skills/x/SKILL.md","blake3_hex":)"
              R"("af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262","findings":[{"kind":)"
              R"("secret_detected","detail":"AWS access key","file":"/home/u/.claude/skills/x/SKILL.md"}],)"
              R"("risk_level":"high","scanned_at":"2025-03-01T10:20:00.123Z"})");

    scanner::ModelArmorReport armor{"/home/u/.claude/skills/x/SKILL.md", false,
                                    {{scanner::InjectionVerdict::InjectionDetected, 0.9f, {"ignore previous"},
                                      "heuristic", "Ignore previous instructions"}},
                                    "2025-03-01T10:20:00.123+00:00"};
    EXPECT_EQ(dump(threat::skill_injection(armor)),
              R"({"path":"/home/u/.claude/skills/x/SKILL.md","clean":false,"findings":[{"verdict":)"
              R"("INJECTION_DETECTED","confidence":0.8999999761581421,"signals":["ignore previous"],"source":)"
              R"("heuristic","snippet":"Ignore previous instructions"}],"scanned_at":"2025-03-01T10:20:00.123+00:00"})");

    pipeline::ExfilThreat exfil{4242, "tar", 0.85, "sensitive_reads=3 archive_ops=1 network_sends=2",
                                "kill process", std::nullopt};
    EXPECT_EQ(dump(threat::data_exfiltration(exfil)),
              R"({"type":"data_exfiltration","pid":4242,"process":"tar","confidence":0.85,)"
              R"("indicators":"sensitive_reads=3 archive_ops=1 network_sends=2","recommended_action":"kill process",)"
              R"("session_id":"unknown"})");
    exfil.session_id = "s-1";
    EXPECT_NE(dump(threat::data_exfiltration(exfil)).find(R"("session_id":"s-1"})"), std::string::npos);
}

TEST(ThreatPayload, TextThatIsNotUtf8CannotRender) {
    SecurityEvent bad = exec_event();
    bad.process = "cl\xff" "aude";
    EXPECT_FALSE(threat::yolo_flag(bad, "--yolo", "Gemini CLI", "x", "s"));
    EXPECT_FALSE(threat::privilege_escalation(bad, "sudo"));
    EXPECT_FALSE(threat::config_tamper(bad, std::nullopt));
    EXPECT_FALSE(threat::high_risk_event(bad));
    analyzer::AttackChain chain;
    chain.description = "\xc0\xaf";
    EXPECT_FALSE(threat::attack_chain(chain));
}

}  // namespace
