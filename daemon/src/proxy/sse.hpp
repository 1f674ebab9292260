#pragma once
// Reassembly of streamed language-model replies (server-sent events) into one event per stream,
// shared by the forward proxy and the TLS capture, and the request/response tests both need.
//
// Callers key each stream, start it, feed it the reply's bytes as they arrive, in pieces split
// anywhere, and finish it at the end of the reply; finishing gives one llm_response or
// llm_tool_call event. A stream is never expired here: the callers finish it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/event.hpp"

namespace hv::sse {

enum class LlmProvider : uint8_t { OpenAi, Anthropic, Google, Local };

// "openai", "anthropic", "google", "local"
std::string_view provider_name(LlmProvider p);

// Limits of one stream.
inline constexpr uint64_t kStreamByteCap = 1'048'576;  // bytes of chunks reassembled
inline constexpr size_t kTextAppendLimit = 8'191;       // text grows while at most this long
inline constexpr size_t kEventTextBytes = 8'192;        // the event keeps at most the last this many
inline constexpr size_t kShellTargetChars = 200;

// What one stream has told so far.
struct StreamState {
    std::optional<uint64_t> input_tokens;
    std::optional<uint64_t> output_tokens;
    std::string text;
    std::vector<std::string> tool_calls;
    std::string tool_arguments;  // of the tool call in progress
    std::optional<std::string> model;
    std::optional<std::string> current_tool;
    uint64_t bytes = 0;  // every chunk fed, also those past the cap
    LlmProvider provider = LlmProvider::OpenAi;

    // Reassembly of lines across chunks: the unfinished last line of the chunks so far, and
    // whether the start of the next chunk continues a line that is already lost.
    std::string partial_line;
    bool skip_to_line_end = false;
    std::string utf8_carry;  // the unfinished last character of the chunks so far

    explicit StreamState(LlmProvider p = LlmProvider::OpenAi) : provider(p) {}
};

// A finished tool call that touches a sensitive file.
struct ToolCallViolation {
    std::string tool;    // the name as sent
    std::string target;  // the offending value
    std::string reason;
    bool operator==(const ToolCallViolation&) const = default;
};

// A cheaply copied handle: every copy sees the same streams. One mutex guards them; each call
// holds it for its whole run (parsing and building the event included), so the chunks of a
// stream are applied one at a time in the order they are fed. No call waits on anything else.
class SseReassembler {
public:
    SseReassembler();

    // A fresh stream under `key`, replacing (and discarding) one already there.
    void start_stream(std::string_view key, LlmProvider provider);
    // Applies the complete lines of the chunk to the stream under `key`; keeps an unfinished last
    // line for the next chunk. A chunk that is not UTF-8, or a key without a stream, changes
    // nothing. Past 1 MiB of chunks a stream stops reassembling (WARN once per further chunk).
    void feed_chunk(std::string_view key, std::string_view chunk);
    // Removes the stream and gives its event (none for a key without a stream). An unfinished
    // last line is applied first.
    std::optional<SecurityEvent> finish_stream(std::string_view key, std::string_view process, uint32_t pid);

    // Number of streams held (for statistics and tests).
    size_t stream_count() const;
    // The heap bytes the stream under `key` holds (its text, unfinished line, tool calls); 0 for
    // a key without a stream.
    size_t stream_bytes(std::string_view key) const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// True when the (UTF-8) response header bytes declare "content-type: text/event-stream".
bool is_sse_response(std::string_view header_bytes);

// The provider family of a request by host and path, or none for anything else.
std::optional<LlmProvider> detect_llm_provider(std::string_view host, std::string_view path);

// One parsed data-line event applied to the stream's state.
void parse_openai_chunk(StreamState& state, const json::Value& event);
void parse_anthropic_chunk(StreamState& state, const json::Value& event);
void parse_google_chunk(StreamState& state, const json::Value& event);

// Does a finished tool call (its name and complete argument text) touch a sensitive file?
std::optional<ToolCallViolation> check_tool_call_policy(std::string_view tool, std::string_view arguments);

// The first of the fixed sensitive-file patterns that the lower-cased text contains.
std::optional<std::string_view> is_sensitive_target(std::string_view text);

}  // namespace hv::sse
