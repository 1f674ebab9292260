// GET /api/v1/supply-chain, /summary and POST /api/v1/supply-chain/:id/quarantine, /allow.
// Neither POST reads a body, writes an audit entry or logs.
#include <string>
#include <utility>
#include <vector>

#include "api/body.hpp"
#include "api/routes/scan_routes.hpp"
#include "api/routes/support.hpp"
#include "api/state.hpp"
#include "scanner/scanner.hpp"

namespace hv::api::routes {
namespace {

constexpr std::string_view kPackageNotFound = "Package not found";

enum class RegistryDecision { Quarantine, Allow };

Reply registry_decision(const ApiState& state, Request& req, RegistryDecision decision) {
    auto id = path_param(req, "id");
    if (!id) co_return std::move(id.error());
    scanner::VerifiedRegistry* registry = state.registry.get();
    const bool found = registry && (decision == RegistryDecision::Quarantine ? registry->quarantine(*id)
                                                                             : registry->allow(*id));
    if (!found) co_return op_response(404, false, kPackageNotFound);
    co_return op_response(200, true,
                          "Package " + *id + (decision == RegistryDecision::Quarantine ? " quarantined" : " allowed"));
}

}  // namespace

Reply list_supply_chain(const ApiState& state, Request& req) {
    if (!state.registry) co_return raw_json(200, "[]");
    // Copied under the registry's lock, written without it, off the I/O threads.
    auto work = [registry = state.registry] { return json::to_string(registry->list()); };
    co_return raw_json(200, co_await offload(req.blocking_pool(), std::move(work)));
}

Reply supply_chain_summary(const ApiState& state, Request&) {
    scanner::RegistrySummary s;
    if (state.registry) s = state.registry->summary();
    co_return raw_json(200, json::to_string(s));
}

Reply quarantine_package(const ApiState& state, Request& req) {
    return registry_decision(state, req, RegistryDecision::Quarantine);
}

Reply allow_package(const ApiState& state, Request& req) {
    return registry_decision(state, req, RegistryDecision::Allow);
}

}  // namespace hv::api::routes
