#include "analyzer/engines.hpp"

namespace hv::analyzer {

void IntentDiffEngine::record_intent(IntentRecord record) {
    std::lock_guard lk(mu_);
    intents_.push_back(std::move(record));
    while (intents_.size() > kKeptIntents) intents_.pop_front();
}

std::vector<IntentRecord> IntentDiffEngine::intents() const {
    std::lock_guard lk(mu_);
    return {intents_.begin(), intents_.end()};
}

}  // namespace hv::analyzer
