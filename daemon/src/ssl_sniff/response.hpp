#pragma once
// The response side of the TLS capture: what an inbound fragment (plaintext an agent process
// read) does once its connection has a language-model request open. Gathers the reply head,
// decodes and feeds an event stream to the reassembler, ends it at a provider's end marker, and
// turns a plain JSON answer into one event. Observe-only: every event has `allowed` true.
//
// Takes the connection table's and the reassembler's locks in short sections, one at a time;
// never waits on anything else. The caller queues the returned events without waiting.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/event.hpp"
#include "ssl_sniff/connection.hpp"

namespace hv::sse {
class SseReassembler;
}

namespace hv::ssl_sniff {

inline constexpr std::string_view kLogResponseHeaders = "Response headers parsed";
inline constexpr std::string_view kLogInitialSseDecoded = "Initial SSE body decompressed";
inline constexpr std::string_view kLogSseDecoded = "Decompressed SSE data";
inline constexpr std::string_view kLogPlainResponse = "Non-streaming LLM response captured via SSL uprobe";
inline constexpr std::string_view kLogSseFeed = "SSE feed";
inline constexpr std::string_view kLogStreamCaptured = "LLM response captured via SSL uprobe";

// The response head grows only while it holds at most this many bytes.
inline constexpr size_t kResponseHeadAppendLimit = 32'767;
// A plain answer's body is gathered up to this many bytes.
inline constexpr size_t kPlainBodyLimit = 1'048'576;

struct InboundFragment {
    uint32_t pid = 0;
    std::string_view comm;
    std::string_view data;  // as read by the process
};

// The response handling of one inbound fragment of the connection `key` (after the request
// analysis). Ignores connections without an open exchange. Gives the events to queue: the plain
// answer's "ssl-llm-" event, or the stream's event when an end marker finished it.
std::vector<SecurityEvent> process_response_fragment(ConnectionTable& table, sse::SseReassembler& reassembler,
                                                     const ConnectionKey& key, const InboundFragment& fragment,
                                                     ConnectionTable::Clock::time_point now);

// Feeds one piece of a reply stream's text (decoded and de-chunked already) to the reassembler
// under `conn_id`; at an end marker clears the entry's stream_active and finishes the stream:
// its event, if any.
std::optional<SecurityEvent> feed_sse_chunk(ConnectionTable& table, sse::SseReassembler& reassembler,
                                            const ConnectionKey& key, std::string_view conn_id,
                                            std::string_view comm, uint32_t pid, std::string_view text);

// The "ssl-llm-" event of a plain OpenAI- or Anthropic-shaped JSON answer; none for anything else.
std::optional<SecurityEvent> try_parse_json_response(std::string_view text, uint32_t pid, std::string_view comm);

}  // namespace hv::ssl_sniff
