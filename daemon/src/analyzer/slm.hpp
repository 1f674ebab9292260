#pragma once
// The language-model judge.
#include <optional>
#include <shared_mutex>

#include "config/config.hpp"
#include "ebpf_loader/command.hpp"

namespace hv::analyzer {

class SlmAnalyzer {
public:
    explicit SlmAnalyzer(config::SlmConfig config) : config_(std::move(config)) {}

    const config::SlmConfig& config() const { return config_; }

    // Keeps a sender of the kernel programs' command channel for the judge's kernel rules,
    // replacing any earlier one.
    void attach_l0(ebpf_loader::CommandSender sender) {
        std::unique_lock lk(mu_);
        l0_ = std::move(sender);
    }
    bool has_l0() const {
        std::shared_lock lk(mu_);
        return l0_.has_value();
    }

    // Waiting for the judge component: backends, graph analysis and the dataset writer.

private:
    const config::SlmConfig config_;
    mutable std::shared_mutex mu_;
    std::optional<ebpf_loader::CommandSender> l0_;
};

}  // namespace hv::analyzer
