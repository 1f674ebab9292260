#include <gtest/gtest.h>

#include "api/routes/hooks.hpp"
#include "common/log.hpp"

using namespace hv;
using namespace hv::api::routes;

namespace {

const time::Timestamp kNow = time::from_unix_nanos(1700000000123456789);

std::optional<SecurityEvent> post(std::string_view body) {
    auto v = json::parse(body);
    EXPECT_TRUE(v.has_value()) << body;
    return hook_event_from_post(*v, kNow);
}

}  // namespace

TEST(HookEvents, PromptSubmitMakesALanguageModelRequest) {
    log::Capture cap(true);
    auto e = post(R"({"hook_event_name":"UserPromptSubmit","session_id":"s1","agent_type":"claude","prompt":"hi"})");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->id, "hook-s1-1700000000123456789");
    EXPECT_EQ(e->kind, EventKind::LlmRequest);
    EXPECT_EQ(e->process, "claude");
    EXPECT_EQ(e->target, "claude:hook");
    EXPECT_EQ(e->pid, 0u);
    EXPECT_EQ(e->uid, 0u);
    EXPECT_TRUE(e->allowed);
    EXPECT_FALSE(e->reason.has_value());
    EXPECT_EQ(e->timestamp, kNow);
    ASSERT_TRUE(e->llm_context.has_value());
    EXPECT_EQ(e->llm_context->provider, "claude");
    EXPECT_EQ(e->llm_context->response_text, "hi");
    EXPECT_FALSE(e->llm_context->model.has_value());
    EXPECT_FALSE(e->llm_context->tool_call.has_value());
    EXPECT_FALSE(e->llm_context->usage.has_value());
    EXPECT_EQ(e->llm_context->response_ts, kNow);
    auto r = cap.find("Agent hook event received");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(*r[0].field("hook_event"), "UserPromptSubmit");
    EXPECT_EQ(*r[0].field("has_prompt"), "true");
    EXPECT_EQ(*r[0].field("has_tool"), "false");
}

TEST(HookEvents, NamesAndMemberFallbacks) {
    log::Capture cap(true);
    struct Case {
        std::string_view body;
        std::optional<std::string_view> id;  // none: no event
        EventKind kind;
        std::string_view target;
        std::optional<std::string_view> text;
    } cases[] = {
        {R"({"type":"PreToolUse","tool_name":"Bash"})", "hook-tool--1700000000123456789", EventKind::LlmToolCall,
         "Bash", std::nullopt},
        {R"({"hook_event_name":"PostToolUse"})", std::nullopt, {}, "", std::nullopt},
        {R"({"hook_event_name":"MessageReceived","prompt":"p","last_assistant_message":"m"})",
         "hook-resp--1700000000123456789", EventKind::LlmResponse, "unknown:hook", "p"},
        {R"({"hook_event_name":"UserPromptSubmit","last_assistant_message":"m"})", "hook--1700000000123456789",
         EventKind::LlmRequest, "unknown:hook", "m"},
        {R"({"hook_event_name":"UserPromptSubmit","prompt":5,"last_assistant_message":"m"})", std::nullopt, {}, "",
         std::nullopt},
        {R"({"hook_event_name":"UserPromptSubmit","prompt":null,"last_assistant_message":"m"})", std::nullopt, {},
         "", std::nullopt},
        {R"({"hook_event_name":"Stop","prompt":"x"})", std::nullopt, {}, "", std::nullopt},
        {R"({"hook_event_name":7,"type":"Stop","last_assistant_message":"m"})", std::nullopt, {}, "", std::nullopt},
        {R"({"hook_event_name":"userpromptsubmit","prompt":"x"})", std::nullopt, {}, "", std::nullopt},
        {R"({"hook_event_name":"user_input","prompt":"x","session_id":"abc","agent_type":"cursor"})",
         "hook-abc-1700000000123456789", EventKind::LlmRequest, "cursor:hook", "x"},
        {R"({"hook_event_name":"response.completed","prompt":"r","session_id":5})", "hook-resp--1700000000123456789",
         EventKind::LlmResponse, "unknown:hook", "r"},
        {R"({"hook_event_name":"tool_call","tool_name":"grep","agent_type":"codex"})",
         "hook-tool--1700000000123456789", EventKind::LlmToolCall, "grep", std::nullopt},
        {R"(["UserPromptSubmit"])", std::nullopt, {}, "", std::nullopt},
        {R"("hello")", std::nullopt, {}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto e = post(c.body);
        if (!c.id) {
            EXPECT_FALSE(e.has_value()) << c.body;
            continue;
        }
        ASSERT_TRUE(e.has_value()) << c.body;
        EXPECT_EQ(e->id, *c.id) << c.body;
        EXPECT_EQ(e->kind, c.kind) << c.body;
        EXPECT_EQ(e->target, c.target) << c.body;
        EXPECT_EQ(e->llm_context->response_text, c.text) << c.body;
    }
}

// Prompt and reply texts that agents post are stored with their keys masked.
TEST(HookEvents, KeysInPostedTextsAreStoredMasked) {
    log::Capture cap(true);
    const std::string gh = "ghp_abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";
    for (const std::string body :
         {R"({"hook_event_name":"UserPromptSubmit","prompt":"push with )" + gh + R"("})",
          R"({"hook_event_name":"response.completed","prompt":"push with )" + gh + R"("})",
          R"({"hook_event_name":"stop","last_assistant_message":"push with )" + gh + R"("})"}) {
        auto e = post(body);
        ASSERT_TRUE(e.has_value()) << body;
        EXPECT_EQ(e->llm_context->response_text, "push with ghp_****") << body;
    }
}

// Whatever a hook posts, a stored event keeps at most 64 KiB of a text and 4 KiB of a name, cut
// at a character with "…", and a key that straddles the cut is masked whole first.
TEST(HookEvents, LongTextsAreStoredCut) {
    log::Capture cap(true);
    const std::string mark = "\u2026";
    const std::string big(1900000, 'p');
    std::string accents;
    while (accents.size() < 70000) accents += "\xC3\xA9";
    const std::string gh = "ghp_abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";
    const std::string straddling = std::string(65536 - 20, 'a') + gh + std::string(100, 'b');
    auto body = [](std::string_view hook, std::string_view key, const std::string& text) {
        json::Value v = json::Value::object();
        v["hook_event_name"] = hook;
        v[std::string(key)] = text;
        return json::dump(v);
    };
    for (const auto& [hook, key] : {std::pair{"UserPromptSubmit", "prompt"}, std::pair{"MessageReceived", "prompt"},
                                    std::pair{"Stop", "last_assistant_message"}}) {
        SCOPED_TRACE(hook);
        auto e = post(body(hook, key, big));
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->llm_context->response_text, std::string(65536 - mark.size(), 'p') + mark);
        auto a = post(body(hook, key, accents));
        ASSERT_TRUE(a.has_value());
        const std::string& cut = *a->llm_context->response_text;
        EXPECT_LE(cut.size(), 65536u);
        EXPECT_TRUE(cut.ends_with("\xC3\xA9" + mark));
        auto k = post(body(hook, key, straddling));
        ASSERT_TRUE(k.has_value());
        const std::string& masked = *k->llm_context->response_text;
        EXPECT_EQ(masked.find("ghp_a"), std::string::npos);
        EXPECT_NE(masked.find("ghp_****"), std::string::npos);
        EXPECT_LE(masked.size(), 65536u);
    }
    // A text that fits is kept whole.
    auto fits = post(body("UserPromptSubmit", "prompt", std::string(65536, 'q')));
    ASSERT_TRUE(fits.has_value());
    EXPECT_EQ(fits->llm_context->response_text, std::string(65536, 'q'));

    const std::string name(200000, 'n');
    const std::string cut_name = std::string(4096 - mark.size(), 'n') + mark;
    json::Value v = json::Value::object();
    v["hook_event_name"] = "PreToolUse";
    v["session_id"] = name;
    v["agent_type"] = name;
    v["tool_name"] = name;
    auto t = post(json::dump(v));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->id, "hook-tool-" + cut_name + "-1700000000123456789");
    EXPECT_EQ(t->process, cut_name);
    EXPECT_EQ(t->target, cut_name);
    EXPECT_EQ(t->llm_context->provider, cut_name);
    EXPECT_EQ(t->llm_context->tool_call, cut_name);
    v["hook_event_name"] = "stop";
    v["last_assistant_message"] = "done";
    v["model"] = name;
    auto m = post(json::dump(v));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->llm_context->model, cut_name);
    EXPECT_EQ(m->target, cut_name + ":hook");
}

TEST(HookEvents, StopHooksAndLogLines) {
    log::Capture cap(true);
    auto e = post(R"({"hook_event_name":"stop","last_assistant_message":"done","model":"m1","prompt":"p"})");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->id.rfind("hook-stop--", 0), 0u);
    EXPECT_EQ(e->kind, EventKind::LlmResponse);
    EXPECT_EQ(e->llm_context->response_text, "done");
    EXPECT_EQ(e->llm_context->model, "m1");
    auto no_model = post(R"({"hook_event_name":"Stop","last_assistant_message":"done","model":3})");
    ASSERT_TRUE(no_model.has_value());
    EXPECT_FALSE(no_model->llm_context->model.has_value());

    cap.clear();
    EXPECT_FALSE(post(R"({"hook_event_name":"SessionStart","session_id":"s1"})").has_value());
    auto started = cap.find("Agent session started via hook");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(*started[0].field("session_id"), "s1");
    EXPECT_EQ(*started[0].field("agent_type"), "unknown");

    cap.clear();
    log::set_filter("debug");
    EXPECT_FALSE(post(R"({"hook_event_name":7})").has_value());
    auto unhandled = cap.find("Unhandled hook event type");
    log::init_from_env();
    ASSERT_EQ(unhandled.size(), 1u);
    EXPECT_EQ(unhandled[0].level, log::Level::Debug);
    EXPECT_EQ(*unhandled[0].field("hook_event"), "unknown");
}
