#pragma once
// The policy engines that start-up creates: the skill access-control list, the network
// destination rules and the business-category (intent) rules.
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/protocol.hpp"

namespace hv::policy {

// The skill access-control engine: a policy table behind a reader-writer lock, and the enforce
// switch fixed at creation.
class AclEngine {
public:
    // Waiting for the access-control component: the policy record and the evaluation.
    struct SkillPolicy {};

    explicit AclEngine(bool enforce) : enforce_(enforce) {}
    bool enforce() const { return enforce_; }

    mutable std::shared_mutex mu;
    std::map<std::string, SkillPolicy> policies;  // empty at start-up

private:
    const bool enforce_;
};

// The network destination rules: the current network mode and enforce mode, each behind its own lock.
class NetworkPolicy {
public:
    NetworkPolicy() = default;

    NetworkMode mode() const {
        std::shared_lock lk(mode_mu_);
        return mode_;
    }
    void set_mode(NetworkMode m) {
        std::unique_lock lk(mode_mu_);
        mode_ = m;
    }
    EnforceMode enforce_mode() const {
        std::shared_lock lk(enforce_mu_);
        return enforce_;
    }
    void set_enforce_mode(EnforceMode m) {
        std::unique_lock lk(enforce_mu_);
        enforce_ = m;
    }

    // Waiting for the network-policy component: destination rules and agent trees.

private:
    mutable std::shared_mutex mode_mu_;
    NetworkMode mode_ = NetworkMode::Low;
    mutable std::shared_mutex enforce_mu_;
    EnforceMode enforce_ = EnforceMode::Enforce;
};

// Business-category rules.
class IntentAwarePolicy {
public:
    // Waiting for the intent-policy component: categories, rules and their defaults.
    IntentAwarePolicy() = default;
    mutable std::shared_mutex mu;
};

}  // namespace hv::policy
