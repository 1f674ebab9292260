// GET /api/v1/gateway/agents: per home, the AI coding agents found and whether each routes
// through the gateway.
#include <string>
#include <vector>

#include "api/routes/file_policy.hpp"
#include "api/routes/support.hpp"
#include "common/json.hpp"
#include "gateway/auto_config.hpp"

namespace hv::api::routes {

Reply get_gateway_agents(const ApiState& state, Request& req) {
    (void)state;
    // Reads files in every home and may start `which`: on the blocking pool.
    auto work = [] { return gateway::auto_config::check_agent_status(); };
    std::vector<gateway::auto_config::AgentConfigResult> agents = co_await offload(req.blocking_pool(), std::move(work));
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("agents");
    json::write(w, agents);
    w.key("gateway_url");
    w.string(gateway::auto_config::kGatewayUrl);
    w.end_object();
    co_return raw_json(200, std::move(out));
}

}  // namespace hv::api::routes
