// Update routes: the checker's published status, and a request for a check at once.
#include "api/routes/handlers.hpp"
#include "api/routes/support.hpp"
#include "api/state.hpp"
#include "updater/updater.hpp"

namespace hv::api::routes {

Reply get_update_status(const ApiState& state, Request&) {
    if (!state.update_status) {
        json::Value v = json::Value::object();
        v["current_version"] = updater::kVersion;
        v["update_available"] = false;
        v["message"] = "Auto-update checker is disabled";
        co_return json_response(200, v);
    }
    co_return raw_json(200, state.update_status->to_json());
}

Reply trigger_update_check(const ApiState& state, Request&) {
    if (!state.update_status) co_return op_response(503, false, "Auto-update checker is disabled in config");
    if (state.update_trigger) state.update_trigger->pull();
    co_return op_response(200, true, "Update check triggered — next cycle will run immediately");
}

}  // namespace hv::api::routes
