#include "api/routes/hooks.hpp"

#include <array>

#include "analyzer/timeline.hpp"
#include "api/body.hpp"
#include "api/routes/handlers.hpp"
#include "api/routes/support.hpp"
#include "api/state.hpp"
#include "common/log.hpp"
#include "common/mask.hpp"
#include "common/utf8.hpp"

namespace hv::api::routes {
namespace {

constexpr std::array<std::string_view, 3> kPromptHooks = {"UserPromptSubmit", "user_input", "UserInput"};
constexpr std::array<std::string_view, 4> kToolHooks = {"PreToolUse", "PostToolUse", "ToolCall", "tool_call"};
constexpr std::array<std::string_view, 3> kResponseHooks = {"MessageReceived", "assistant_message",
                                                            "response.completed"};
constexpr std::array<std::string_view, 2> kStopHooks = {"Stop", "stop"};
constexpr std::array<std::string_view, 2> kStartHooks = {"SessionStart", "session_start"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view n) {
    for (auto x : names)
        if (x == n) return true;
    return false;
}

// The member when the body is an object that has it.
const json::Value* member(const json::Value& body, const char* key) {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json::Value& body, const char* key) {
    const json::Value* v = member(body, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// A name of the post as it is kept.
std::optional<std::string> name_member(const json::Value& body, const char* key) {
    auto v = string_member(body, key);
    if (v && v->size() > kMaxPostedNameBytes) *v = utf8::cut_marked(*v, kMaxPostedNameBytes);
    return v;
}

// A text of the post as it is stored: masked whole, then cut.
std::string stored_text(const std::string& text) { return utf8::cut_marked(mask::mask_text(text), kMaxPostedTextBytes); }

SecurityEvent base_event(std::string_view prefix, const HookPost& post, time::Timestamp now) {
    SecurityEvent e;
    e.id = std::string(prefix) + post.session_id + "-" + std::to_string(time::unix_nanos(now));
    e.pid = 0;
    e.uid = 0;
    e.process = post.agent_type;
    e.target = post.agent_type + ":hook";
    e.allowed = true;
    e.timestamp = now;
    LlmContext ctx;
    ctx.provider = post.agent_type;
    ctx.response_ts = now;
    e.llm_context = std::move(ctx);
    return e;
}

}  // namespace

HookPost read_hook_post(const json::Value& body) {
    HookPost p;
    if (const json::Value* name = member(body, "hook_event_name")) {
        p.hook_name = name->is_string() ? name_member(body, "hook_event_name").value_or("") : "unknown";
    } else {
        p.hook_name = name_member(body, "type").value_or("unknown");
    }
    p.session_id = name_member(body, "session_id").value_or("");
    p.agent_type = name_member(body, "agent_type").value_or("unknown");
    if (const json::Value* prompt = member(body, "prompt")) {
        if (prompt->is_string()) p.text = prompt->get<std::string>();
    } else {
        p.text = string_member(body, "last_assistant_message");
    }
    p.tool_name = name_member(body, "tool_name");
    return p;
}

std::optional<SecurityEvent> hook_event_from_post(const json::Value& body, time::Timestamp now) {
    HookPost post = read_hook_post(body);
    log::info("Agent hook event received", {{"hook_event", post.hook_name},
                                            {"session_id", post.session_id},
                                            {"agent_type", post.agent_type},
                                            {"has_prompt", post.text.has_value()},
                                            {"has_tool", post.tool_name.has_value()}});
    const std::string& name = post.hook_name;
    if (one_of(kPromptHooks, name)) {
        if (!post.text) return std::nullopt;
        SecurityEvent e = base_event("hook-", post, now);
        e.kind = EventKind::LlmRequest;
        e.llm_context->response_text = stored_text(*post.text);
        return e;
    }
    if (one_of(kToolHooks, name)) {
        if (!post.tool_name) return std::nullopt;
        SecurityEvent e = base_event("hook-tool-", post, now);
        e.kind = EventKind::LlmToolCall;
        e.target = *post.tool_name;
        e.llm_context->tool_call = std::move(post.tool_name);
        return e;
    }
    if (one_of(kResponseHooks, name)) {
        if (!post.text) return std::nullopt;
        SecurityEvent e = base_event("hook-resp-", post, now);
        e.kind = EventKind::LlmResponse;
        e.llm_context->response_text = stored_text(*post.text);
        return e;
    }
    if (one_of(kStopHooks, name)) {
        auto last = string_member(body, "last_assistant_message");
        if (!last) return std::nullopt;
        SecurityEvent e = base_event("hook-stop-", post, now);
        e.kind = EventKind::LlmResponse;
        e.llm_context->response_text = stored_text(*last);
        e.llm_context->model = name_member(body, "model");
        return e;
    }
    if (one_of(kStartHooks, name)) {
        log::info("Agent session started via hook", {{"session_id", post.session_id}, {"agent_type", post.agent_type}});
        return std::nullopt;
    }
    log::debug("Unhandled hook event type", {{"hook_event", name}});
    return std::nullopt;
}

Reply receive_hook_event(const ApiState& state, Request& req) {
    auto body = co_await read_json_value(req);
    if (!body) co_return std::move(body.error());
    auto work = [&state, v = std::move(*body)]() -> Response {
        if (auto e = hook_event_from_post(v, time::now()); e && state.timeline) (void)state.timeline->insert(*e);
        json::Value reply = json::Value::object();
        reply["status"] = "ok";
        return json_response(200, reply);
    };
    co_return co_await offload(req.blocking_pool(), std::move(work));
}

}  // namespace hv::api::routes
