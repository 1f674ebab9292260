// POST /api/v1/gateway/setup: points the installed agents at the gateway and, when any was
// found, writes the system-wide environment file and the login-shell snippet that reads it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/routes/file_replace.hpp"
#include "api/routes/gateway_setup.hpp"
#include "api/routes/handlers.hpp"
#include "api/routes/support.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "gateway/auto_config.hpp"

namespace hv::api::routes {
namespace {

namespace ac = gateway::auto_config;

constexpr std::string_view kEnvWritten = "Gateway env vars written to /etc/halvorin/gateway-env";
constexpr std::string_view kEnvFailed = "Failed to write gateway-env";
constexpr std::string_view kSetupComplete = "Gateway agent auto-configuration complete";

// Both files are read by every login shell, root's included: the same atomic replace as the
// other /etc files, never through a link or into a directory that others may write.
ReplaceOptions system_file_options() {
    ReplaceOptions opt;
    opt.new_mode = 0644;
    opt.drop_group_other_write = true;
    opt.check_parent = true;
    return opt;
}

}  // namespace

std::string gateway_env_text() {
    const std::string url(ac::kGatewayUrl);
    return std::string(ac::kEnvMarker) + "\n" + "OPENAI_BASE_URL=" + url + "\n" + "ANTHROPIC_BASE_URL=" + url + "\n" +
           "OPENAI_API_BASE=" + url + "\n" + "GEMINI_API_BASE=" + std::string(ac::kGatewayRootUrl) + "\n";
}

std::string gateway_profile_text() {
    return "#!/bin/sh\n" + std::string(ac::kEnvMarker) + "\nset -a\n. /etc/halvorin/gateway-env 2>/dev/null\nset +a\n";
}

std::string run_gateway_setup() {
    const std::vector<ac::AgentConfigResult> results = ac::configure_discovered_agents();
    std::uint64_t found = 0, configured = 0;
    for (const auto& r : results) {
        found += r.found ? 1 : 0;
        configured += r.configured ? 1 : 0;
    }
    if (found > 0) {
        if (auto r = replace_file(paths::sys(ac::kGatewayEnvFile), gateway_env_text(), system_file_options()))
            log::info(kEnvWritten);
        else
            log::error(kEnvFailed, {{"err", r.error()}});
        (void)replace_file(paths::sys(kGatewayProfileFile), gateway_profile_text(), system_file_options());
    }
    log::info(kSetupComplete, {{"found", found}, {"configured", configured}});

    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("results");
    json::write(w, results);
    w.key("found");
    w.u64(found);
    w.key("configured");
    w.u64(configured);
    w.key("gateway_url");
    w.string(ac::kGatewayUrl);
    w.end_object();
    return out;
}

Reply gateway_setup(const ApiState& state, Request& req) {
    (void)state;
    auto work = [] { return raw_json(200, run_gateway_setup()); };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

}  // namespace hv::api::routes
