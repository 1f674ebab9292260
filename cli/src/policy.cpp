#include "policy.hpp"

namespace hv::cli {
namespace {

constexpr std::string_view kPolicyPath = "/api/v1/policy";
constexpr std::string_view kNetworkPath = "/api/v1/network";
constexpr std::string_view kBlockDomainAction = "block_domain";

// The daemon's {"type":"ok"}, which has no other member.
bool socket_ok(const Json& reply) {
    const std::string* type = string_member(reply, "type");
    return type != nullptr && *type == "ok" && reply.size() == 1;
}

}  // namespace

std::string_view network_mode_description(std::string_view mode) {
    if (mode == "low") return "Only agent PID allowed";
    if (mode == "medium") return "Agent PID + child tree allowed";
    if (mode == "high") return "All outbound + consent for new destinations";
    return "";
}

std::string render_network(const Json& network) {
    const std::string* mode = string_member(network, "mode");
    std::string out = "Network Policy:\n";
    out.append("  Mode:    ").append(kCyan).append(text_member(network, "mode")).append(kReset);
    out.append("  \u2014 ").append(network_mode_description(mode != nullptr ? *mode : std::string_view())).append("\n");
    const std::string* enforce = string_member(network, "enforce");
    if (enforce != nullptr && *enforce == "enforce") {
        out.append("  Enforce: ").append(kRed).append("enforce").append(kReset).append(" (violations blocked)\n");
    } else {
        out.append("  Enforce: ").append(kYellow).append("observe").append(kReset).append(" (violations logged)\n");
    }
    return out;
}

std::string render_network_update(const Json& reply) {
    return "Network policy updated:\n  mode: " + text_member(reply, "mode") + "  enforce: " +
           text_member(reply, "enforce") + "\n";
}

Result<void> cmd_policy_show(const std::string& api, Printer& out) {
    auto policy = fetch_json(api + std::string(kPolicyPath));
    if (!policy) return fail(std::move(policy.error()));
    out.print(pretty(*policy) + "\n");
    return {};
}

Result<void> cmd_policy_block_domain(const std::string& api, const std::string& socket, const std::string& domain,
                                     Printer& out) {
    Json body = Json::object();
    body["action"] = kBlockDomainAction;
    body["value"] = domain;
    auto reply = post_json(api + std::string(kPolicyPath), body);
    if (reply) {
        out.print(pretty(*reply) + "\n");
        return {};
    }
    // The HTTP error is not shown when the socket blocks the domain; it is the cause when the
    // socket answers anything but {"type":"ok"}.
    auto answered = send_request(socket, update_policy_request(kBlockDomainAction, Json(domain)));
    if (!answered) return fail(std::move(answered.error()));
    if (!socket_ok(*answered))
        return fail(std::move(reply.error())
                        .context("Domain " + shown(domain) + " was not blocked: the daemon socket answered " +
                                 compact(*answered)));
    out.print(pretty(*answered) + "\n");
    return {};
}

Result<void> cmd_policy_set_mode(const std::string& api, const std::string& mode, Printer& out) {
    out.print("set-mode " + shown(mode) + " \u2014 use: POST " + shown(api) + std::string(kPolicyPath) + "\n");
    return {};
}

Result<void> cmd_network_show(const std::string& api, Printer& out) {
    auto network = fetch_json(api + std::string(kNetworkPath));
    if (!network) return fail(std::move(network.error()));
    out.print(render_network(*network));
    return {};
}

Result<void> cmd_network_set(const std::string& api, const std::optional<std::string>& mode,
                             const std::optional<std::string>& enforce, Printer& out) {
    Json body = Json::object();
    if (mode) body["mode"] = *mode;
    if (enforce) body["enforce"] = *enforce;
    auto reply = post_json(api + std::string(kNetworkPath), body);
    if (!reply) return fail(std::move(reply.error()));
    out.print(render_network_update(*reply));
    return {};
}

}  // namespace hv::cli
