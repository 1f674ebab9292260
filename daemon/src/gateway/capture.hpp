#pragma once
// Turns what passes through the gateway into events: the prompt and model of a request, the
// reply text, tool calls and token counts of a reply (OpenAI chat completions, Anthropic
// messages, Google generative language; JSON or server-sent events). The parsers never fail:
// bad input gives absent or empty fields. The emitters offer events without waiting.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/event.hpp"
#include "common/time.hpp"

namespace hv::gateway {
struct GatewayState;
}

namespace hv::gateway::capture {

inline constexpr std::size_t kPromptChars = 200;
inline constexpr std::size_t kReplyChars = 4096;
inline constexpr std::size_t kNonJsonReplyChars = 500;
inline constexpr std::size_t kLogPromptChars = 80;

struct CapturedRequest {
    std::string provider;
    std::optional<std::string> model;
    std::optional<std::string> prompt;  // the last user message, first 200 characters
    time::Timestamp timestamp{};
};

struct CapturedResponse {
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::string provider;
    std::string text;  // first 4,096 characters of all reply text
    std::vector<std::string> tool_calls;
    std::optional<std::string> model;
    time::Timestamp timestamp{};
};

CapturedRequest parse_request(std::string_view body, std::string_view provider);
CapturedResponse parse_response(std::string_view body, std::string_view provider);
// `text` is the reply body with invalid UTF-8 already replaced.
CapturedResponse parse_sse_stream(std::string_view text, std::string_view provider);

// One llm_request event, unless the prompt is absent or agent housekeeping.
void emit_request_event(const CapturedRequest& request, const GatewayState& state);
// One llm_response event and one llm_tool_call event per tool, unless there is neither text nor
// a tool call.
void emit_response_event(const CapturedResponse& response, const GatewayState& state);

}  // namespace hv::gateway::capture
