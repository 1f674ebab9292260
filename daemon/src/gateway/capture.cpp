#include "gateway/capture.hpp"

#include <limits>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/mask.hpp"
#include "common/utf8.hpp"
#include "gateway/state.hpp"
#include "request_text/internal_prompt.hpp"

namespace hv::gateway::capture {
namespace {

using Value = json::Value;

constexpr std::string_view kLogRequest = "Gateway captured LLM request";
constexpr std::string_view kLogResponse = "Gateway captured LLM response";
constexpr std::string_view kProcess = "agent";

// A member of an object; nullptr for a missing member or a non-object.
const Value* member(const Value* v, std::string_view key) {
    if (!v || !v->is_object()) return nullptr;
    auto it = v->find(key);
    return it == v->end() ? nullptr : &*it;
}

const std::string* string_of(const Value* v) { return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr; }

// A non-negative integer that fits 64 bits; none for anything else.
std::optional<std::uint64_t> count_of(const Value* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        const auto i = v->get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

std::optional<Value> parse_json(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::nullopt;
    return std::move(*v);
}

void add_name(std::vector<std::string>& out, const Value* name) {
    if (const std::string* s = string_of(name)) out.push_back(*s);
}

void append_text(std::string& out, const Value* text) {
    if (const std::string* s = string_of(text)) out += *s;
}

std::string event_id(std::string_view prefix) {
    const std::int64_t ns = time::unix_nanos(time::now());
    return std::string(prefix) + std::to_string(ns < 0 ? 0 : ns);
}

std::string target_of(const std::string& provider, const std::optional<std::string>& model) {
    return model ? provider + ":" + *model : provider;
}

SecurityEvent base_event(std::string id, EventKind kind, std::string target, time::Timestamp ts) {
    SecurityEvent e;
    e.id = std::move(id);
    e.kind = kind;
    e.pid = 0;
    e.uid = 0;
    e.process = std::string(kProcess);
    e.target = std::move(target);
    e.allowed = true;
    e.timestamp = ts;
    return e;
}

std::string joined(const std::vector<std::string>& names, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += sep;
        out += names[i];
    }
    return out;
}

}  // namespace

CapturedRequest parse_request(std::string_view body, std::string_view provider) {
    CapturedRequest out;
    out.provider = std::string(provider);
    out.timestamp = time::now();
    auto doc = parse_json(body);
    if (!doc) return out;
    if (const std::string* m = string_of(member(&*doc, "model"))) out.model = *m;
    const Value* messages = member(&*doc, "messages");
    if (!messages || !messages->is_array()) return out;
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
        const std::string* role = string_of(member(&*it, "role"));
        if (!role || *role != "user") continue;
        const Value* content = member(&*it, "content");
        if (const std::string* s = string_of(content)) {
            out.prompt = std::string(mask::clear_first_chars(*s, kPromptChars));
            return out;
        }
        if (content && content->is_array()) {
            for (const auto& part : *content) {
                if (const std::string* t = string_of(member(&part, "text"))) {
                    out.prompt = std::string(mask::clear_first_chars(*t, kPromptChars));
                    return out;
                }
            }
        }
    }
    return out;
}

CapturedResponse parse_response(std::string_view body, std::string_view provider) {
    CapturedResponse out;
    out.provider = std::string(provider);
    out.timestamp = time::now();
    auto doc = parse_json(body);
    if (!doc) {
        // Four bytes at most per character: this prefix holds the first 500 whole.
        const std::string repaired = utf8::sanitize(body.substr(0, kNonJsonReplyChars * 4 + 4));
        out.text = std::string(mask::clear_first_chars(repaired, kNonJsonReplyChars));
        return out;
    }
    const Value* root = &*doc;
    if (const std::string* m = string_of(member(root, "model"))) out.model = *m;
    std::string text;

    if (const Value* choices = member(root, "choices"); choices && choices->is_array()) {
        for (const auto& choice : *choices) {
            const Value* msg = member(&choice, "message");
            if (!msg) msg = member(&choice, "delta");
            if (!msg) continue;
            append_text(text, member(msg, "content"));
            if (const Value* calls = member(msg, "tool_calls"); calls && calls->is_array())
                for (const auto& call : *calls) add_name(out.tool_calls, member(member(&call, "function"), "name"));
        }
    }
    if (const Value* content = member(root, "content"); content && content->is_array()) {
        for (const auto& block : *content) {
            const std::string* type = string_of(member(&block, "type"));
            if (!type) continue;
            if (*type == "text") append_text(text, member(&block, "text"));
            else if (*type == "tool_use") add_name(out.tool_calls, member(&block, "name"));
        }
    }
    if (const Value* candidates = member(root, "candidates"); candidates && candidates->is_array()) {
        for (const auto& cand : *candidates) {
            const Value* parts = member(member(&cand, "content"), "parts");
            if (!parts || !parts->is_array()) continue;
            for (const auto& part : *parts) {
                append_text(text, member(&part, "text"));
                add_name(out.tool_calls, member(member(&part, "functionCall"), "name"));
            }
        }
    }
    if (const Value* usage = member(root, "usage")) {
        const Value* in = member(usage, "prompt_tokens");
        out.input_tokens = count_of(in ? in : member(usage, "input_tokens"));
        const Value* outp = member(usage, "completion_tokens");
        out.output_tokens = count_of(outp ? outp : member(usage, "output_tokens"));
    }
    out.text = std::string(mask::clear_first_chars(text, kReplyChars));
    return out;
}

CapturedResponse parse_sse_stream(std::string_view stream, std::string_view provider) {
    CapturedResponse out;
    out.provider = std::string(provider);
    out.timestamp = time::now();
    std::string text;
    std::size_t pos = 0;
    while (pos < stream.size()) {
        std::size_t eol = stream.find('\n', pos);
        std::string_view line = stream.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        pos = eol == std::string_view::npos ? stream.size() : eol + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() < 6 || !line.starts_with("data: ")) continue;
        const std::string_view payload = line.substr(6);
        if (payload == "[DONE]") continue;
        auto doc = parse_json(payload);
        if (!doc) continue;
        const Value* e = &*doc;

        if (!out.model)
            if (const std::string* m = string_of(member(e, "model"))) out.model = *m;

        if (const Value* choices = member(e, "choices"); choices && choices->is_array()) {
            for (const auto& choice : *choices) {
                const Value* delta = member(&choice, "delta");
                if (!delta) continue;
                append_text(text, member(delta, "content"));
                if (const Value* calls = member(delta, "tool_calls"); calls && calls->is_array())
                    for (const auto& call : *calls) add_name(out.tool_calls, member(member(&call, "function"), "name"));
            }
        }

        if (const std::string* type = string_of(member(e, "type"))) {
            if (*type == "message_start") {
                if (const Value* msg = member(e, "message")) {
                    const std::string* m = string_of(member(msg, "model"));
                    out.model = m ? std::optional<std::string>(*m) : std::nullopt;
                    if (const Value* usage = member(msg, "usage")) out.input_tokens = count_of(member(usage, "input_tokens"));
                }
            } else if (*type == "message_delta") {
                if (const Value* usage = member(e, "usage")) out.output_tokens = count_of(member(usage, "output_tokens"));
            } else if (*type == "content_block_delta") {
                append_text(text, member(member(e, "delta"), "text"));
            } else if (*type == "content_block_start") {
                const Value* block = member(e, "content_block");
                const std::string* bt = string_of(member(block, "type"));
                if (bt && *bt == "tool_use") add_name(out.tool_calls, member(block, "name"));
            }
        }

        if (const Value* candidates = member(e, "candidates"); candidates && candidates->is_array()) {
            for (const auto& cand : *candidates) {
                const Value* parts = member(member(&cand, "content"), "parts");
                if (!parts || !parts->is_array()) continue;
                for (const auto& part : *parts) append_text(text, member(&part, "text"));
            }
        }

        if (const Value* usage = member(e, "usage")) {
            if (!out.input_tokens) out.input_tokens = count_of(member(usage, "prompt_tokens"));
            if (!out.output_tokens) out.output_tokens = count_of(member(usage, "completion_tokens"));
        }
    }
    out.text = std::string(mask::clear_first_chars(text, kReplyChars));
    return out;
}

void emit_request_event(const CapturedRequest& request, const GatewayState& state) {
    if (!request.prompt || ssl_sniff::is_internal_prompt(request.prompt)) return;
    std::string target = target_of(request.provider, request.model);
    log::info(kLogRequest, {{"provider", request.provider},
                            {"model", request.model.value_or("")},
                            {"prompt", mask::mask_first_chars(*request.prompt, kLogPromptChars)}});
    SecurityEvent e = base_event(event_id("gw-req-"), EventKind::LlmRequest, std::move(target), request.timestamp);
    LlmContext ctx;
    ctx.provider = request.provider;
    ctx.model = request.model;
    // Stored events are read with the read-only token: keys in the text are masked there too.
    ctx.response_text = mask::mask_text(*request.prompt);
    ctx.response_ts = request.timestamp;
    e.llm_context = std::move(ctx);
    (void)state.event_tx.try_send(std::move(e));
}

void emit_response_event(const CapturedResponse& response, const GatewayState& state) {
    if (response.text.empty() && response.tool_calls.empty()) return;
    const std::string target = target_of(response.provider, response.model);
    log::info(kLogResponse, {{"provider", response.provider},
                             {"model", response.model.value_or("")},
                             {"response_len", response.text.size()},
                             {"tool_calls", "[" + joined(response.tool_calls, ", ") + "]"}});
    SecurityEvent e = base_event(event_id("gw-resp-"), EventKind::LlmResponse, target, response.timestamp);
    LlmContext ctx;
    ctx.provider = response.provider;
    ctx.model = response.model;
    ctx.response_text = mask::mask_text(response.text);
    if (!response.tool_calls.empty()) ctx.tool_call = joined(response.tool_calls, ", ");
    ctx.usage = TokenUsage{response.input_tokens, response.output_tokens};
    ctx.response_ts = response.timestamp;
    e.llm_context = std::move(ctx);
    (void)state.event_tx.try_send(std::move(e));

    for (const auto& name : response.tool_calls) {
        SecurityEvent t = base_event(event_id("gw-tool-"), EventKind::LlmToolCall, name, response.timestamp);
        LlmContext tc;
        tc.provider = response.provider;
        tc.model = response.model;
        tc.tool_call = name;
        tc.response_ts = response.timestamp;
        t.llm_context = std::move(tc);
        (void)state.event_tx.try_send(std::move(t));
    }
}

}  // namespace hv::gateway::capture
