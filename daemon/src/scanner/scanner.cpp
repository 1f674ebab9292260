#include "scanner/scanner.hpp"

namespace hv::scanner {

namespace {
std::mutex g_settings_mu;
SkillScanSettings g_settings;
}  // namespace

std::shared_ptr<ModelArmorClient> ModelArmorClient::with_auth_token(config::ModelArmorConfig config,
                                                                    std::shared_ptr<TokenSlot> token) {
    return std::make_shared<ModelArmorClient>(std::move(config), std::move(token));
}

void init_skill_scan_ma(std::optional<config::ModelArmorConfig> settings, std::shared_ptr<TokenSlot> token) {
    std::lock_guard lk(g_settings_mu);
    g_settings = SkillScanSettings{std::move(settings), std::move(token)};
}

SkillScanSettings skill_scan_settings() {
    std::lock_guard lk(g_settings_mu);
    return g_settings;
}

}  // namespace hv::scanner
