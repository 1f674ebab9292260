#pragma once
// The skill correlation store: static findings about agent skills, indexed by category, and
// correlated threats, each tying one runtime event to one static finding. Created empty at
// start-up; its three reads serve the correlated-threats route.
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"

namespace hv::skill_correlation {

struct StaticFindingSummary {
    std::string rule_id;
    std::string pattern_name;
    std::string severity;
    float confidence = 0;
    std::string file;
    std::optional<std::string> matched_text;
    bool operator==(const StaticFindingSummary&) const = default;
};

struct CorrelatedThreat {
    std::string event_id;
    StaticFindingSummary static_finding;
    std::string runtime_summary;
    float confidence = 0;
    std::string category;
    time::Timestamp timestamp{};
    uint32_t pid = 0;
    std::string process;
    bool operator==(const CorrelatedThreat&) const = default;
};

class SkillCorrelationEngine {
public:
    using Findings = std::unordered_map<std::string, std::vector<StaticFindingSummary>>;

    SkillCorrelationEngine();
    // A store that starts with these contents (tests).
    SkillCorrelationEngine(Findings static_findings, std::vector<CorrelatedThreat> threats);

    // The newest `limit` threats, newest first.
    std::vector<CorrelatedThreat> recent_threats(size_t limit) const;
    // Static findings over all categories.
    size_t static_finding_count() const;
    // The categories, in the map's order.
    std::vector<std::string> indexed_categories() const;

private:
    template <class T>
    struct Locked {
        mutable std::shared_mutex mu;
        T value;
    };
    std::shared_ptr<Locked<Findings>> static_findings_;
    std::shared_ptr<Locked<std::vector<CorrelatedThreat>>> threats_;
};

}  // namespace hv::skill_correlation

namespace hv::json {

template <>
struct Record<hv::skill_correlation::StaticFindingSummary> {
    using T = hv::skill_correlation::StaticFindingSummary;
    static constexpr std::string_view name = "StaticFindingSummary";
    static constexpr auto fields = std::make_tuple(
        field("rule_id", &T::rule_id), field("pattern_name", &T::pattern_name), field("severity", &T::severity),
        field("confidence", &T::confidence), field("file", &T::file), field("matched_text", &T::matched_text));
};

template <>
struct Record<hv::skill_correlation::CorrelatedThreat> {
    using T = hv::skill_correlation::CorrelatedThreat;
    static constexpr std::string_view name = "CorrelatedThreat";
    static constexpr auto fields = std::make_tuple(
        field("event_id", &T::event_id), field("static_finding", &T::static_finding),
        field("runtime_summary", &T::runtime_summary), field("confidence", &T::confidence),
        field("category", &T::category), field("timestamp", &T::timestamp), field("pid", &T::pid),
        field("process", &T::process));
};

}  // namespace hv::json
