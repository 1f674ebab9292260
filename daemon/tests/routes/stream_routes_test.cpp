// The replies that grow with stored data are streamed: their bodies are byte for byte what the
// in-memory renderings below make, in any number of pieces, over HTTP/1.1 and HTTP/1.0.
#include <gtest/gtest.h>

#include "api/http.hpp"
#include "server_fixture.hpp"
#include "session/views.hpp"

using namespace hv;
using hv::test::body_of;
using hv::test::HttpResponse;

namespace {

const time::Timestamp kT0 = time::from_unix_seconds(1'750'000'000);

class StreamRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::make_unique<test::ApiRoot>();
        api_ = std::make_unique<test::ApiServer>(test::ApiServer::Options{.audit_clock = [] { return kT0; }});
    }
    void TearDown() override {
        api_.reset();
        root_.reset();
    }

    // The in-memory renderings the routes used to send.
    std::string events_rendering(const std::string& id) {
        const auto events = api_->sessions->get_events(id);
        std::string body = "{\"session_id\":";
        json::Writer w(body);
        w.string(id);
        body += ",\"count\":" + std::to_string(events.size()) + ",\"events\":[";
        for (size_t i = 0; i < events.size(); ++i) {
            if (i) body += ',';
            events[i].append_json(body);
        }
        return body + "]}";
    }
    std::string replay_rendering(const std::string& id) {
        json::Value rows = session::llm_replay_entries(api_->sessions->get_events(id));
        json::Value reply = json::Value::object();
        reply["session_id"] = id;
        reply["count"] = rows.size();
        reply["events"] = std::move(rows);
        return json::dump(reply);
    }
    std::string sessions_rendering() {
        std::string body = "[";
        bool first = true;
        for (const auto& s : api_->sessions->list()) {
            if (!first) body += ',';
            first = false;
            s.append_json(body);
        }
        return body + "]";
    }
    std::string escalations_rendering() {
        return session::escalation_entries(api_->sessions->list())
            .dump(-1, ' ', false, json::Value::error_handler_t::replace);
    }
    std::string audit_rendering(uint64_t limit) {
        std::string body = "[";
        const auto entries = api_->audit->recent_entries(limit);
        for (size_t i = 0; i < entries.size(); ++i) {
            if (i) body += ',';
            body += entries[i].to_json();
        }
        return body + "]";
    }

    // GET over HTTP/1.1 (chunked), HEAD, and GET over HTTP/1.0 (until close) all agree with `want`.
    void expect_streamed(const std::string& target, const std::string& want) {
        auto r = api_->get(target);
        ASSERT_EQ(r.status, 200u) << target;
        EXPECT_EQ(r.header("Transfer-Encoding"), "chunked") << target;
        EXPECT_EQ(r.header("Content-Type"), "application/json") << target;
        EXPECT_EQ(r.body.size(), want.size()) << target;
        EXPECT_TRUE(r.body == want) << target;
        EXPECT_TRUE(r.keep_alive) << target;

        auto head = api_->call("HEAD", target);
        EXPECT_EQ(head.status, 200u) << target;
        EXPECT_EQ(head.header("Content-Length"), std::to_string(want.size())) << target;
        EXPECT_TRUE(head.body.empty());

        test::HttpClient c(api_->port);
        auto old = c.raw("GET " + target + " HTTP/1.0\r\nAuthorization: Bearer " + api_->full + "\r\n\r\n");
        ASSERT_TRUE(old) << old.error().to_string();
        EXPECT_EQ(old->status, 200u);
        EXPECT_FALSE(old->has_header("Transfer-Encoding"));
        EXPECT_TRUE(old->body == want) << target;  // read up to the close
        EXPECT_FALSE(old->keep_alive);
    }

    SecurityEvent event(std::string id, time::Timestamp ts, size_t target_bytes, EventKind kind = EventKind::FileOpen) {
        SecurityEvent e;
        e.id = std::move(id);
        e.kind = kind;
        e.pid = 42;
        e.process = "claude \xe2\x80\x94 \"quoted\"\n";
        e.target = std::string(target_bytes, 't');
        e.allowed = (target_bytes % 2) == 0;
        if (!e.allowed) e.reason = "Halvorin Security policy";
        e.timestamp = ts;
        if (kind == EventKind::LlmResponse) {
            LlmContext c;
            c.provider = "anthropic";
            c.model = "m";
            c.response_text = std::string(target_bytes, 'r');
            c.usage = TokenUsage{5, std::nullopt};
            c.response_ts = ts;
            e.llm_context = c;
        }
        return e;
    }

    std::unique_ptr<test::ApiRoot> root_;
    std::unique_ptr<test::ApiServer> api_;
};

}  // namespace

TEST_F(StreamRoutes, SessionEventsAndReplayMatchTheInMemoryRendering) {
    const std::string empty = api_->create();
    const std::string id = api_->create(R"({"actor":"\u00e9\"x"})");
    expect_streamed("/api/v1/sessions/" + empty + "/events", events_rendering(empty));
    expect_streamed("/api/v1/sessions/" + empty + "/llm-replay", replay_rendering(empty));
    EXPECT_EQ(events_rendering(empty), "{\"session_id\":\"" + empty + "\",\"count\":0,\"events\":[]}");

    // Posted events, then stored ones: equal times, times before 1970, and enough bytes for
    // many pieces.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(api_->post("/api/v1/sessions/" + id + "/events",
                             R"({"process":"p","target":"t)" + std::to_string(i) + R"(","allowed":)" +
                                 (i == 1 ? "false" : "true") + R"(,"pid":7,"kind":"llm_request"})")
                      .status,
                  201u);
    const EventKind kinds[] = {EventKind::FileOpen, EventKind::LlmResponse, EventKind::LlmToolCall, EventKind::NetworkSend};
    for (int i = 0; i < 120; ++i) {
        auto ts = i % 10 == 0 ? time::from_unix_seconds(-1000 - i) : kT0 + std::chrono::seconds(i / 3);
        ASSERT_TRUE(api_->sessions->append_event(id, event("e" + std::to_string(i), ts, 1000 + 37 * i, kinds[i % 4])));
    }
    const std::string events = events_rendering(id);
    ASSERT_GT(events.size(), 3 * api::BodyStream::kPieceBytes);
    ASSERT_NE(events.find("\"e0\""), std::string::npos);
    expect_streamed("/api/v1/sessions/" + id + "/events", events);
    expect_streamed("/api/v1/sessions/" + id + "/llm-replay", replay_rendering(id));
    EXPECT_EQ(body_of(api_->get("/api/v1/sessions/" + id + "/llm-replay"))["count"], 60);  // posted events cannot be llm_request

    // Unknown sessions still answer 404 in one piece.
    auto missing = api_->get("/api/v1/sessions/nope/events");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, R"({"ok":false,"message":"session not found"})");
    EXPECT_FALSE(missing.has_header("Transfer-Encoding"));
}

TEST_F(StreamRoutes, SessionAndEscalationListsMatchTheInMemoryRendering) {
    expect_streamed("/api/v1/sessions", sessions_rendering());
    expect_streamed("/api/v1/escalations", escalations_rendering());
    EXPECT_EQ(api_->get("/api/v1/escalations").body, "[]");
    for (int i = 0; i < 60; ++i) {
        const std::string id = api_->create(R"({"actor":"a)" + std::to_string(i) + R"(","declared_scope":[")" +
                                            std::string(900, 's') + R"("]})");
        for (int k = 0; k < i % 3; ++k)
            ASSERT_EQ(api_->post("/api/v1/sessions/" + id + "/escalate",
                                 R"({"tool_name":"t)" + std::to_string(k) + R"(","reason":"r"})")
                          .status,
                      201u);
        if (i % 7 == 0) {
            ASSERT_EQ(api_->del("/api/v1/sessions/" + id).status, 200u);
        }
    }
    const std::string sessions = sessions_rendering();
    ASSERT_GT(sessions.size(), api::BodyStream::kPieceBytes);
    expect_streamed("/api/v1/sessions", sessions);
    const std::string escalations = escalations_rendering();
    ASSERT_GT(body_of(api_->get("/api/v1/escalations")).size(), 10u);
    expect_streamed("/api/v1/escalations", escalations);
}

TEST_F(StreamRoutes, AuditListAndExportMatchTheInMemoryRendering) {
    expect_streamed("/api/v1/audit", "[]");
    std::string empty_export = api_->audit->export_document(100);
    expect_streamed("/api/v1/audit/export?limit=100", empty_export);
    for (int i = 0; i < 400; ++i) {
        json::Value payload = json::Value::object();
        payload["n"] = i;
        payload["text"] = std::string(300, 'x') + "\xc3\xa9\"";
        ASSERT_TRUE(api_->audit->append(audit::AuditEntryType::PolicyChange, std::move(payload)));
    }
    expect_streamed("/api/v1/audit", audit_rendering(200));  // the default limit
    expect_streamed("/api/v1/audit?limit=0", "[]");
    expect_streamed("/api/v1/audit?limit=100000", audit_rendering(100000));
    const std::string doc = api_->audit->export_document(5);
    ASSERT_GT(doc.size(), api::BodyStream::kPieceBytes);
    expect_streamed("/api/v1/audit/export?limit=5", doc);
    EXPECT_EQ(api_->get("/api/v1/audit/export").header("Content-Disposition"),
              "attachment; filename=\"halvorin-audit.json\"");
}

// The strict body reader over real HTTP: nothing but whitespace after the value, and nesting
// limited also inside members the record ignores.
TEST_F(StreamRoutes, BodiesWithTrailingBytesOrDeepIgnoredMembersAreRefused) {
    const std::string syntax = "Failed to parse the request body as JSON: ";
    struct Case {
        const char* path;
        std::string body;
        unsigned status;
        std::string text;  // empty: not checked
    };
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    const std::vector<Case> cases = {
        {"/api/v1/sessions", R"({"actor":"a"}x)", 400, syntax + "trailing characters at line 1 column 14"},
        {"/api/v1/sessions", R"({"actor":"a"}])", 400, syntax + "trailing characters at line 1 column 14"},
        {"/api/v1/sessions", "{\"actor\":\"a\"} \r\n\t ", 201, ""},
        {"/api/v1/sessions", R"({"actor":"a","x":)" + deep + "}", 400,
         syntax + "x: recursion limit exceeded at line 1 column 144"},
        {"/api/v1/hook-event", "[1]]", 400, syntax + "trailing characters at line 1 column 4"},
        {"/api/v1/hook-event", R"({"prompt":"a"}})", 400, syntax + "trailing characters at line 1 column 15"},
        {"/api/v1/hook-event", R"({"prompt":"a"} )", 200, R"({"status":"ok"})"},
        {"/api/v1/hook-event", R"({"prompt":)" + deep + "}", 400, syntax + "recursion limit exceeded at line 1 column 137"},
    };
    for (const auto& c : cases) {
        auto r = api_->post(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 40);
        if (!c.text.empty()) {
            EXPECT_EQ(r.body, c.text) << c.path << " " << c.body.substr(0, 40);
        }
    }
}
