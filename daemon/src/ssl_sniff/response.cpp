#include "ssl_sniff/response.hpp"

#include "proxy/sse.hpp"

namespace hv::ssl_sniff {

std::vector<SecurityEvent> process_response_fragment(ConnectionTable&, sse::SseReassembler&, const ConnectionKey&,
                                                     const InboundFragment&, ConnectionTable::Clock::time_point) {
    return {};
}

std::optional<SecurityEvent> feed_sse_chunk(ConnectionTable&, sse::SseReassembler&, const ConnectionKey&,
                                            std::string_view, std::string_view, uint32_t, std::string_view, bool) {
    return std::nullopt;
}

std::optional<SecurityEvent> try_parse_json_response(std::string_view, uint32_t, std::string_view) {
    return std::nullopt;
}

}  // namespace hv::ssl_sniff
