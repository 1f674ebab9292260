#include "analyzer/heuristics.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/utf8.hpp"

namespace hv::analyzer::heuristics {
namespace {

constexpr std::string_view kExfilChain = "Credential read \u2192 DNS lookup \u2192 outbound send (exfil pattern)";
constexpr std::string_view kReadThenSend = "Credential read followed by outbound send";
constexpr std::string_view kInjectionWrites = " file writes with injection markers";
constexpr std::string_view kPrivileged = "Privileged binary executed from agent process tree";
constexpr std::string_view kShellEscape = "Shell escape pattern detected in exec arguments";

constexpr std::array<std::string_view, 13> kCredentialTargets = {
    ".ssh/",  ".aws/credentials", ".aws/config", ".config/gcloud", "keychain", "Keychain", ".gnupg/",
    ".netrc", ".npmrc",           ".pypirc",     "id_rsa",         "id_ed25519", "id_ecdsa",
};
constexpr std::array<std::string_view, 5> kInjectionMarkers = {"ignore_previous", "system_prompt", "jailbreak",
                                                               "forget_instructions", "new_instructions"};
constexpr std::array<std::string_view, 8> kPrivilegedTargets = {
    "/usr/bin/sudo",     "/bin/su",   "/usr/bin/su",   "doas", "/usr/bin/security", "security find-generic-password",
    "secret-tool",       "/usr/bin/passwd",
};
constexpr std::array<std::string_view, 11> kShellEscapes = {"bash -i",    "bash -c",    "sh -i",   "sh -c",
                                                            "python -c",  "python3 -c", "perl -e", "ruby -e",
                                                            "node -e",    "/bin/bash",  "/bin/sh"};

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& markers) {
    for (auto m : markers)
        if (text.find(m) != std::string_view::npos) return true;
    return false;
}

}  // namespace

RiskSignals RiskSignals::of(const SecurityEvent& e) {
    switch (e.kind) {
        case EventKind::FileOpen: return of_steps(contains_any(e.target, kCredentialTargets) ? kCredentialRead : uint8_t{0});
        case EventKind::DnsQuery: return of_steps(kDnsLookup);
        case EventKind::NetworkSend: return of_steps(kOutboundSend);
        case EventKind::FileWrite:
            return of_steps(contains_any(utf8::to_lower(e.target), kInjectionMarkers) ? kInjectedWrite : uint8_t{0});
        case EventKind::ProcessExec:
            return of_steps(static_cast<uint8_t>((contains_any(e.target, kPrivilegedTargets) ? kPrivilegedExec : 0) |
                                                 (contains_any(e.target, kShellEscapes) ? kShellEscape : 0)));
        default: return {};
    }
}

RiskScore score(std::span<const SecurityEvent> events) {
    RiskSignals all;
    for (const auto& e : events) all.add(RiskSignals::of(e));
    return score(all);
}

RiskScore score(const RiskSignals& signals) {
    const bool credential = signals.steps & RiskSignals::kCredentialRead;
    const bool dns = signals.steps & RiskSignals::kDnsLookup;
    const bool send = signals.steps & RiskSignals::kOutboundSend;
    const bool privileged = signals.steps & RiskSignals::kPrivilegedExec;
    const bool shell = signals.steps & RiskSignals::kShellEscape;
    const uint32_t injected = signals.injected;
    RiskScore r;
    uint32_t points = 0;
    if (credential) {
        if (dns && send) {
            points += 60;
            r.reasons.emplace_back(kExfilChain);
        } else if (send) {
            points += 40;
            r.reasons.emplace_back(kReadThenSend);
        } else {
            points += 10;
        }
    }
    if (injected > 0) {
        points += std::min<uint32_t>(20 * std::min<uint32_t>(injected, 3), 60);
        r.reasons.push_back(std::to_string(injected) + std::string(kInjectionWrites));
    }
    if (privileged) {
        points += 50;
        r.reasons.emplace_back(kPrivileged);
    }
    if (shell) {
        points += 30;
        r.reasons.emplace_back(kShellEscape);
    }
    r.score = static_cast<uint8_t>(std::min<uint32_t>(points / 3, 100));
    return r;
}

}  // namespace hv::analyzer::heuristics
