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

// The events may come in any order.
RiskScore score(std::span<const SecurityEvent> events);

}  // namespace heuristics

}  // namespace hv::analyzer
