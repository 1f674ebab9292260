#pragma once
// The socket-free half of a tunnel's two pumps: framing of both directions, the Accept-Encoding
// rewrite of language-model requests, response numbering (fwd-{pid}-{n}) and capture. A pump
// passes each read through `from_agent` / `from_upstream`, writes `forward` to the other side,
// and only then hands the step back to `captured_*`, so capture never holds traffic back.
// Not thread-safe: both pumps of one tunnel share it, and the proxy makes every call under one
// lock per tunnel (a flowing direction captures from a thread of its own).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.hpp"
#include "common/event.hpp"
#include "proxy/framer.hpp"
#include "proxy/sse.hpp"

namespace hv::forward_proxy {

class TunnelTraffic {
public:
    TunnelTraffic(std::string host, std::uint32_t pid, async::Sender<SecurityEvent> events);

    struct Step {
        std::string forward;
        std::vector<FramedMessage> done;
        bool forward_is_input = false;  // `forward` is empty: pass on the bytes fed as they are
        std::string_view forward_bytes(std::string_view fed) const {
            return forward_is_input ? fed : std::string_view(forward);
        }
    };
    // `may_reference_input`: the caller keeps `bytes` until it has passed the step on, so bytes
    // passed on unchanged need not be copied into `forward` (see Step::forward_bytes).
    Step from_agent(std::string_view bytes, bool may_reference_input = false);
    Step agent_closed();
    void captured_request(Step step);

    Step from_upstream(std::string_view bytes, bool may_reference_input = false);
    void captured_response(Step step);

    std::uint64_t responses() const { return responses_; }
    // A request has gone to the upstream whole and its reply is not complete yet: the tunnel waits
    // on its upstream, not on its agent. Replies are framed on language-model hosts only; elsewhere
    // (and once bytes are only relayed) a reply counts as come with its first bytes.
    bool awaiting_reply() const { return requests_done_ > replies_done_; }

private:
    std::string host_;
    std::uint32_t pid_;
    async::Sender<SecurityEvent> events_;
    std::optional<sse::LlmProvider> tunnel_provider_;
    HttpFramer requests_{HttpFramer::Direction::Request};
    HttpFramer responses_framer_{HttpFramer::Direction::Response};
    std::uint64_t responses_ = 0;
    std::uint64_t requests_done_ = 0;
    std::uint64_t replies_done_ = 0;
};

}  // namespace hv::forward_proxy
