#pragma once
// The behaviour analyzers that start-up creates once and shares with the kernel-event loop, the
// periodic tasks and the HTTP API.
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace hv::analyzer {

// Per-agent behaviour baselines: a table behind a blocking mutex.
class BaselineEngine {
public:
    // Waiting for the baseline component: the learnt profile of one agent.
    struct Baseline {};
    std::mutex mu;
    std::map<std::string, Baseline> baselines;  // empty at start-up
};

// Per-session baseline policies and their violations.
class ObserverEngine {
public:
    // Waiting for the observer component: policies, violations and their evaluation.
    ObserverEngine() = default;
    mutable std::shared_mutex mu;
};

// Attack chains over a session's events.
class CorrelationEngine {
public:
    // Waiting for the correlation component: chain rules, windows and matched chains.
    CorrelationEngine() = default;
    mutable std::shared_mutex mu;
};

// Correlated skill threats.
class SkillCorrelationEngine {
public:
    // Waiting for the skill-correlation component.
    SkillCorrelationEngine() = default;
    mutable std::shared_mutex mu;
};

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
