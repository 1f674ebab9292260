#pragma once
// The heuristic risk score of a short list of events: four fixed rules (credential read with
// egress, injection markers written to files, privileged binaries, shell escapes), their points
// summed and divided by 3. Pure: no state, no I/O, no logging.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/event.hpp"

namespace hv::analyzer {

struct RiskScore {
    uint8_t score = 0;                 // 0 to 66 from these rules
    std::vector<std::string> reasons;  // in rule order
    bool operator==(const RiskScore&) const = default;
};

namespace heuristics {

// What the rules see of a list of events: which kinds of step it holds and how many writes carry
// injection markers. The score depends on nothing else, so a window can be summed event by event
// (in any order) and the per-event part computed once, when the event is recorded.
struct RiskSignals {
    uint8_t steps = 0;      // the k* bits below, of any event of the list
    uint32_t injected = 0;  // file writes with injection markers

    static constexpr uint8_t kCredentialRead = 1, kDnsLookup = 2, kOutboundSend = 4, kPrivilegedExec = 8,
                             kShellEscape = 16, kInjectedWrite = 32;

    // One event's signals: its step bit, `injected` 1 for a marked write.
    static RiskSignals of(const SecurityEvent& e);
    static RiskSignals of_steps(uint8_t steps) { return {steps, (steps & kInjectedWrite) ? 1u : 0u}; }
    void add(RiskSignals other) {
        steps |= other.steps;
        injected += other.injected;
    }
};

RiskScore score(const RiskSignals& signals);
// The events may come in any order.
RiskScore score(std::span<const SecurityEvent> events);

}  // namespace heuristics

}  // namespace hv::analyzer
