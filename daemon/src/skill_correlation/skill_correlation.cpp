#include "skill_correlation/skill_correlation.hpp"

#include <mutex>

namespace hv::skill_correlation {

SkillCorrelationEngine::SkillCorrelationEngine() : SkillCorrelationEngine(Findings{}, {}) {}

SkillCorrelationEngine::SkillCorrelationEngine(Findings static_findings, std::vector<CorrelatedThreat> threats)
    : static_findings_(std::make_shared<Locked<Findings>>()),
      threats_(std::make_shared<Locked<std::vector<CorrelatedThreat>>>()) {
    static_findings_->value = std::move(static_findings);
    threats_->value = std::move(threats);
}

std::vector<CorrelatedThreat> SkillCorrelationEngine::recent_threats(size_t limit) const {
    std::shared_lock lk(threats_->mu);
    const auto& list = threats_->value;
    std::vector<CorrelatedThreat> out;
    for (auto it = list.rbegin(); it != list.rend() && out.size() < limit; ++it) out.push_back(*it);
    return out;
}

size_t SkillCorrelationEngine::static_finding_count() const {
    std::shared_lock lk(static_findings_->mu);
    size_t n = 0;
    for (const auto& [key, list] : static_findings_->value) n += list.size();
    return n;
}

std::vector<std::string> SkillCorrelationEngine::indexed_categories() const {
    std::shared_lock lk(static_findings_->mu);
    std::vector<std::string> out;
    out.reserve(static_findings_->value.size());
    for (const auto& [key, list] : static_findings_->value) out.push_back(key);
    return out;
}

}  // namespace hv::skill_correlation
