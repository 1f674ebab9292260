#pragma once
// The intent-diff engine, which the socket server feeds with declared intents. The other
// analyzers have headers of their own (observer.hpp, correlation.hpp, baseline.hpp, ...).
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace hv::analyzer {

// A declared intent of an agent's tool call (sent by the MCP proxy over the local socket).
struct IntentRecord {
    std::string session_id;
    std::string tool_name;
    std::string intent;
    std::string risk_level;
    std::string timestamp;
    bool allowed = false;
    bool operator==(const IntentRecord&) const = default;
};

// Intents against behaviour.
class IntentDiffEngine {
public:
    static constexpr std::size_t kKeptIntents = 1024;

    // Keeps the newest declared intents.
    void record_intent(IntentRecord record);
    std::vector<IntentRecord> intents() const;

    // Waiting for the intent-diff component: traces and the comparison with observed events.

private:
    mutable std::mutex mu_;
    std::deque<IntentRecord> intents_;
};

}  // namespace hv::analyzer
