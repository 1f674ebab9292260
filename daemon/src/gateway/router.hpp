#pragma once
// Forwarding of one request: the provider is chosen, the request is captured, sent upstream
// with the client's own headers and the reply returned whole, and captured too. Free of Beast:
// the listener hands the request over in these plain types.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/async.hpp"
#include "common/error.hpp"
#include "gateway/providers.hpp"
#include "gateway/state.hpp"

namespace hv::gateway::router {

using providers::Headers;

inline constexpr std::size_t kMaxRequestBody = 4194304;

struct ClientRequest {
    std::string method;
    std::string target;  // as received
    Headers headers;     // in the order received, names as sent
};

// Reads the body of the current request, at most `limit` bytes (more fails).
class BodyReader {
public:
    virtual ~BodyReader() = default;
    virtual async::Task<Result<std::string>> read_body(std::size_t limit) = 0;
    // After a failed read: the body found no share of the gateway's memory budget.
    virtual bool over_budget() const { return false; }
};

struct GatewayReply {
    unsigned status = 200;
    Headers headers;
    std::string body;
};

// {"error":{"message":<message>,"type":"gateway_error"}} with "content-type: application/json".
GatewayReply error_response(unsigned status, std::string_view message);

async::Task<GatewayReply> proxy_handler(const GatewayState& state, const ClientRequest& request, BodyReader& body);

}  // namespace hv::gateway::router
