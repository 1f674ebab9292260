// The heuristic risk score.
#include <gtest/gtest.h>

#include "analyzer/heuristics.hpp"

using namespace hv;
using namespace hv::analyzer;

namespace {

SecurityEvent heuristic_event(EventKind kind, std::string target) {
    return SecurityEvent{.kind = kind, .target = std::move(target)};
}

}  // namespace

TEST(Heuristics, ScoreTable) {
    using K = EventKind;
    const auto read = heuristic_event(K::FileOpen, "/home/u/.ssh/id_rsa");
    const auto send = heuristic_event(K::NetworkSend, "1.2.3.4:443");
    const auto dns = heuristic_event(K::DnsQuery, "evil.example");
    struct Case {
        std::string name;
        std::vector<SecurityEvent> events;
        uint8_t score;
        std::vector<std::string> reasons;
    };
    const std::vector<Case> cases = {
        {"empty", {}, 0, {}},
        {"read alone", {read}, 3, {}},
        {"read and send", {read, send}, 13, {"Credential read followed by outbound send"}},
        {"send, dns, read", {send, dns, read}, 20, {"Credential read \xE2\x86\x92 DNS lookup \xE2\x86\x92 outbound send (exfil pattern)"}},
        {"read and dns", {read, dns}, 3, {}},
        {"Keychain is case-sensitive", {heuristic_event(K::FileOpen, "/Users/u/Library/Keychains/login.keychain-db")}, 3, {}},
        {"KEYCHAIN is not", {heuristic_event(K::FileOpen, "/KEYCHAIN")}, 0, {}},
        {"send alone", {send}, 0, {}},
        {"four upper-case markers",
         {heuristic_event(K::FileWrite, "/a/SYSTEM_PROMPT"), heuristic_event(K::FileWrite, "/b/System_Prompt.md"), heuristic_event(K::FileWrite, "/c/system_prompt"),
          heuristic_event(K::FileWrite, "/d/x_SYSTEM_PROMPT")},
         20,
         {"4 file writes with injection markers"}},
        {"one marker", {heuristic_event(K::FileWrite, "/a/jailbreak.txt"), heuristic_event(K::FileWrite, "/b/plain")}, 6, {"1 file writes with injection markers"}},
        {"file_open is not a write", {heuristic_event(K::FileOpen, "/a/jailbreak")}, 0, {}},
        {"privileged then shell",
         {heuristic_event(K::ProcessExec, "bash -c 'echo hi'"), heuristic_event(K::ProcessExec, "/usr/bin/sudo ls"), heuristic_event(K::ProcessExec, "/usr/bin/sudo x")},
         26,
         {"Privileged binary executed from agent process tree", "Shell escape pattern detected in exec arguments"}},
        {"doas inside a word", {heuristic_event(K::ProcessExec, "/opt/toadoash")}, 16, {"Privileged binary executed from agent process tree"}},
        {"shell escapes are case-sensitive", {heuristic_event(K::ProcessExec, "BASH -C x")}, 0, {}},
        {"everything",
         {read, dns, send, heuristic_event(K::FileWrite, "/a/jailbreak"), heuristic_event(K::FileWrite, "/b/jailbreak"), heuristic_event(K::FileWrite, "/c/jailbreak"),
          heuristic_event(K::FileWrite, "/d/new_instructions"), heuristic_event(K::ProcessExec, "secret-tool lookup"), heuristic_event(K::ProcessExec, "/bin/sh")},
         66,
         {"Credential read \xE2\x86\x92 DNS lookup \xE2\x86\x92 outbound send (exfil pattern)",
          "4 file writes with injection markers", "Privileged binary executed from agent process tree",
          "Shell escape pattern detected in exec arguments"}},
    };
    for (const auto& c : cases) {
        const RiskScore r = heuristics::score(c.events);
        EXPECT_EQ(r.score, c.score) << c.name;
        EXPECT_EQ(r.reasons, c.reasons) << c.name;
    }
}
