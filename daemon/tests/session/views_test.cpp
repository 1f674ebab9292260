#include <gtest/gtest.h>

#include "session/views.hpp"
#include "support/time.hpp"

using namespace hv;
using namespace hv::session;

namespace {

using test::at;

Session make_session(std::string id, SessionState state, AgentType agent = AgentType(AgentType::Kind::Claude)) {
    Session s = Session::make(std::move(id), std::move(agent), "dev", {}, std::nullopt,
                              [] { return at("2025-03-01T10:00:00Z"); });
    s.state = state;
    return s;
}

EscalationRequest request(std::string id, std::string session_id, time::Timestamp t, std::optional<bool> approved = {}) {
    return {std::move(id), std::move(session_id), "bash", "needs root", t, {}, approved, {}};
}

SecurityEvent llm(std::string id, EventKind kind, time::Timestamp t, std::optional<LlmContext> ctx) {
    return SecurityEvent{
        .id = std::move(id),
        .kind = kind,
        .target = "api.anthropic.com:443",
        .timestamp = t,
        .llm_context = std::move(ctx),
    };
}

}  // namespace

TEST(EscalationEntries, PendingRequestsOfLiveSessions) {
    Session newer = make_session("newer", SessionState::WaitingApproval, AgentType::custom("aider"));
    newer.privileged = true;
    newer.escalations = {request("n1", "other-id", at("2025-03-01T10:00:01Z")),
                         request("n2", "newer", at("2025-03-01T10:00:02.5Z"))};
    Session older = make_session("older", SessionState::Active);
    older.escalations = {request("o1", "older", at("2025-03-01T10:00:03Z")),
                         request("o-done", "older", at("2025-03-01T10:00:04Z"), true),
                         request("o2", "older", at("2025-03-01T10:00:05Z"))};
    Session resolved = make_session("resolved", SessionState::WaitingApproval);
    resolved.escalations = {request("r1", "resolved", at("2025-03-01T10:00:06Z"), false)};
    Session ended = make_session("ended", SessionState::Terminated);
    ended.escalations = {request("t1", "ended", at("2025-03-01T10:00:07Z"))};
    Session expired = make_session("expired", SessionState::Expired);
    expired.escalations = {request("x1", "expired", at("2025-03-01T10:00:08Z"))};

    json::Value entries = escalation_entries({newer, resolved, older, ended, expired});
    EXPECT_EQ(json::dump(entries),
              R"([{"escalation_id":"n1","session_id":"newer","actor":"dev","agent_type":{"custom":"aider"},)"
              R"("tool_name":"bash","reason":"needs root","requested_at":"2025-03-01T10:00:01Z","privileged":true},)"
              R"({"escalation_id":"n2","session_id":"newer","actor":"dev","agent_type":{"custom":"aider"},)"
              R"("tool_name":"bash","reason":"needs root","requested_at":"2025-03-01T10:00:02.500Z","privileged":true},)"
              R"({"escalation_id":"o1","session_id":"older","actor":"dev","agent_type":"claude",)"
              R"("tool_name":"bash","reason":"needs root","requested_at":"2025-03-01T10:00:03Z","privileged":false},)"
              R"({"escalation_id":"o2","session_id":"older","actor":"dev","agent_type":"claude",)"
              R"("tool_name":"bash","reason":"needs root","requested_at":"2025-03-01T10:00:05Z","privileged":false}])");
    EXPECT_EQ(json::dump(escalation_entries({})), "[]");
}

TEST(LlmReplayEntries, OldestFirstWithContexts) {
    LlmContext request_ctx{"anthropic", "claude-3", std::nullopt, std::nullopt, std::nullopt, {}};
    LlmContext response_ctx{"anthropic", std::nullopt, "hello", std::nullopt, TokenUsage{std::nullopt, 42}, {}};
    LlmContext tool_ctx{"anthropic", "claude-3", std::nullopt, R"({"name":"bash"})", TokenUsage{10, 20}, {}};
    SecurityEvent other = llm("file", EventKind::FileWrite, at("2025-03-01T10:00:04Z"), std::nullopt);
    // As the store hands them over: newest first.
    std::vector<SecurityEvent> events = {
        llm("bare", EventKind::LlmResponse, at("2025-03-01T10:00:05Z"), std::nullopt),
        other,
        llm("tool", EventKind::LlmToolCall, at("2025-03-01T10:00:03Z"), tool_ctx),
        llm("resp", EventKind::LlmResponse, at("2025-03-01T10:00:02.25Z"), response_ctx),
        llm("req", EventKind::LlmRequest, at("2025-03-01T10:00:01Z"), request_ctx),
    };
    EXPECT_EQ(json::dump(llm_replay_entries(events)),
              R"([{"id":"req","kind":"llm_request","target":"api.anthropic.com:443","timestamp":"2025-03-01T10:00:01Z",)"
              R"("provider":"anthropic","model":"claude-3","response_text":null,"tool_call":null},)"
              R"({"id":"resp","kind":"llm_response","target":"api.anthropic.com:443","timestamp":"2025-03-01T10:00:02.250Z",)"
              R"("provider":"anthropic","model":null,"response_text":"hello","tool_call":null,)"
              R"("usage":{"input_tokens":null,"output_tokens":42}},)"
              R"({"id":"tool","kind":"llm_tool_call","target":"api.anthropic.com:443","timestamp":"2025-03-01T10:00:03Z",)"
              R"("provider":"anthropic","model":"claude-3","response_text":null,"tool_call":"{\"name\":\"bash\"}",)"
              R"("usage":{"input_tokens":10,"output_tokens":20}},)"
              R"({"id":"bare","kind":"llm_response","target":"api.anthropic.com:443","timestamp":"2025-03-01T10:00:05Z"}])");
    EXPECT_EQ(json::dump(llm_replay_entries({other})), "[]");
}
