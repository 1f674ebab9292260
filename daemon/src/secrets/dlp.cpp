#include "secrets/dlp.hpp"

#include <cstdlib>
#include <mutex>

#include "common/log.hpp"
#include "common/utf8.hpp"

namespace hv::secrets {


void DlpEngine::load_from_config(const std::vector<config::DlpRouteConfig>& routes) {
    for (const auto& r : routes) {
        const char* v = std::getenv(r.env_var.c_str());
        if (!v || !*v || !utf8::is_valid(v)) continue;
        add_route(r.env_var, v, r.destination);
        log::info("DLP route registered from config", {{"key", r.env_var}, {"dest", r.destination}});
    }
    std::unique_lock lk(mu_);
    configured_ = routes;
}

void DlpEngine::add_route(std::string name, std::string key, std::string destination) {
    std::unique_lock lk(mu_);
    routes_[std::move(name)] = Route{std::move(key), std::move(destination)};
}

void DlpEngine::load_pii_config(const config::PiiSection& pii) {
    {
        std::unique_lock lk(mu_);
        pii_ = pii;
        action_.store(pii.action, std::memory_order_relaxed);
    }
    log::info("PII config loaded", {{"ssn", pii.ssn},
                                    {"credit_card", pii.credit_card},
                                    {"email", pii.email},
                                    {"phone", pii.phone},
                                    {"ip", pii.ip_address},
                                    {"action", config::name(pii.action)}});
}

std::vector<config::DlpRouteConfig> DlpEngine::configured_routes() const {
    std::shared_lock lk(mu_);
    return configured_;
}

std::size_t DlpEngine::route_count() const {
    std::shared_lock lk(mu_);
    return routes_.size();
}

bool DlpEngine::has_route(std::string_view name) const {
    std::shared_lock lk(mu_);
    return routes_.find(name) != routes_.end();
}

config::PiiSection DlpEngine::pii() const {
    std::shared_lock lk(mu_);
    return pii_;
}

}  // namespace hv::secrets
