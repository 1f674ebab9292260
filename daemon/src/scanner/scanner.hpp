#pragma once
// The skill and supply-chain scanners' shared state: the verified registry and the
// prompt-injection scanner's settings and remote client.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "config/config.hpp"

namespace hv::scanner {

// Discovered packages and extensions, behind a blocking mutex.
class VerifiedRegistry {
public:
    // Waiting for the registry component: the record of one discovered package.
    struct Entry {};
    std::mutex mu;
    std::map<std::string, Entry> entries;  // empty at start-up
};

// The token of the remote prompt-scan service, shared by every prompt-scan client.
struct TokenSlot {
    mutable std::shared_mutex mu;
    std::optional<std::string> token;  // empty at start-up
};

// The remote prompt-scan client.
class ModelArmorClient {
public:
    // Keeps its own copy of the settings and reads its token from `token` at each scan.
    static std::shared_ptr<ModelArmorClient> with_auth_token(config::ModelArmorConfig config,
                                                             std::shared_ptr<TokenSlot> token);

    const config::ModelArmorConfig& config() const { return config_; }
    const std::shared_ptr<TokenSlot>& token_slot() const { return token_; }

    // Waiting for the prompt-scan component: the remote scan.

    ModelArmorClient(config::ModelArmorConfig config, std::shared_ptr<TokenSlot> token)
        : config_(std::move(config)), token_(std::move(token)) {}

private:
    const config::ModelArmorConfig config_;
    std::shared_ptr<TokenSlot> token_;
};

// Keeps the prompt-injection settings (none when the scanner is disabled) and the token slot
// process-wide for the skill scanner's later scans.
void init_skill_scan_ma(std::optional<config::ModelArmorConfig> settings, std::shared_ptr<TokenSlot> token);

struct SkillScanSettings {
    std::optional<config::ModelArmorConfig> settings;
    std::shared_ptr<TokenSlot> token;
};
// What init_skill_scan_ma stored (empty before it ran).
SkillScanSettings skill_scan_settings();

}  // namespace hv::scanner
