#pragma once
// The DLP engine: context-aware key routes (an API key may only be sent to its own destination)
// and the personal-data switches with their action.
#include <atomic>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace hv::secrets {

class DlpEngine {
public:
    struct Route {
        std::string key;  // the secret itself: kept in memory only, never logged
        std::string destination;
    };

    // No key routes, no configured routes; ssn, credit_card, email and phone on, ip_address off,
    // action block.
    DlpEngine() = default;

    // For each route in order: reads the environment variable the route names; unset, not UTF-8
    // or empty skips the route silently; otherwise registers it (INFO "DLP route registered from
    // config" with `key`, the variable's name, and `dest`). Then replaces the list of configured
    // routes with `routes`, skipped ones included.
    void load_from_config(const std::vector<config::DlpRouteConfig>& routes);

    // Stores `key` and its allowed destination under `name`, replacing a route of that name.
    void add_route(std::string name, std::string key, std::string destination);

    // Takes the six personal-data settings; logs INFO "PII config loaded".
    void load_pii_config(const config::PiiSection& pii);

    std::vector<config::DlpRouteConfig> configured_routes() const;
    std::size_t route_count() const;
    bool has_route(std::string_view name) const;
    config::PiiSection pii() const;
    // The action of personal-data findings, readable without the lock.
    config::PiiAction pii_action() const { return action_.load(std::memory_order_relaxed); }

    // Waiting for the DLP component: redaction and the destination checks of the key routes.

private:
    mutable std::shared_mutex mu_;
    std::map<std::string, Route, std::less<>> routes_;
    std::vector<config::DlpRouteConfig> configured_;
    config::PiiSection pii_;
    std::atomic<config::PiiAction> action_{config::PiiAction::Block};
};

}  // namespace hv::secrets
