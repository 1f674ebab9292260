#pragma once
// The policy and network commands: show the policy, block a domain (over the socket when the
// HTTP API refuses), and show or change the network mode.
#include <optional>
#include <string>
#include <string_view>

#include "client.hpp"
#include "common/error.hpp"
#include "view.hpp"

namespace hv::cli {

// The description of a network mode, empty for a mode that is not low, medium or high.
std::string_view network_mode_description(std::string_view mode);
std::string render_network(const Json& network);
std::string render_network_update(const Json& reply);

Result<void> cmd_policy_show(const std::string& api, Printer& out);
// Succeeds on a 2xx reply of the API or, when the API request fails, on the socket's
// {"type":"ok"}; any other socket reply fails with the API's error as its cause.
Result<void> cmd_policy_block_domain(const std::string& api, const std::string& socket, const std::string& domain,
                                     Printer& out);
// Sends nothing: the hint at the API route.
Result<void> cmd_policy_set_mode(const std::string& api, const std::string& mode, Printer& out);
Result<void> cmd_network_show(const std::string& api, Printer& out);
// Posts only the members given.
Result<void> cmd_network_set(const std::string& api, const std::optional<std::string>& mode,
                             const std::optional<std::string>& enforce, Printer& out);

}  // namespace hv::cli
