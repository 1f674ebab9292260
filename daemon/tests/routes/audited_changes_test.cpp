// Every audited change on the in-process API against an audit store that refuses writes: a change
// that widens what an agent may do is refused with 503 and nothing of it happens, and once the
// store takes writes again the same request succeeds and its entry continues the numbering
// without a gap; a change that narrows it (terminate, deny, revoke) goes ahead, says its entry
// is pending, and the entry is stored, in order and with its own time, once the store takes
// writes again.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audit/audit.hpp"
#include "identity/jwt.hpp"
#include "secrets/rotation.hpp"
#include "server_fixture.hpp"
#include "session/store.hpp"
#include "support/sqlite_cli.hpp"

namespace hv::test {
namespace {

class AuditedChanges : public ApiRoutesTest {
protected:
    void SetUp() override {
        ApiRoutesTest::SetUp();
        // A server whose state also tracks one leaked secret and issues session tokens.
        api_.reset();
        ApiServer::Options o;
        o.prepare = [this](api::ApiState& s) {
            rotation_ = std::make_shared<secrets::RotationStore>();
            secrets::TrackedSecret t;
            t.id = "sec-1";
            t.masked = "ghp_****";
            rotation_->insert(t);
            s.rotation = rotation_;
            s.jwt = std::make_shared<identity::JwtIssuer>();
        };
        api_ = std::make_unique<ApiServer>(o);
    }
    bool refuse_writes() {
        return run_sqlite3(api_->audit->path() / "store.sqlite3",
                           "CREATE TRIGGER refuse BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT, 'disk full'); END;") == 0;
    }
    void allow_writes() { ASSERT_EQ(run_sqlite3(api_->audit->path() / "store.sqlite3", "DROP TRIGGER refuse;"), 0); }
    std::string session_with(std::string_view body = R"({"actor":"alice"})") { return api_->create(body); }

    std::shared_ptr<secrets::RotationStore> rotation_;
};

TEST_F(AuditedChanges, RefusedUntilTheirEntryIsStored) {
    if (!have_sqlite3()) GTEST_SKIP() << "the sqlite3 command-line tool is not installed";
    struct Request {
        std::string method, path, body;
    };
    struct Case {
        const char* name;
        // Makes what the request needs (with the audit log taking writes) and names the request.
        std::function<Request()> setup;
        // What the change would alter, read back over the API.
        std::function<std::string()> view;
        unsigned status;  // of the request once the entry can be stored
        bool protective = false;  // goes ahead while the entry cannot be stored
    };
    std::string id;  // the session of the case
    auto session_view = [&] { return api_->get("/api/v1/sessions/" + id).body; };
    const Case cases[] = {
        {"create a session", [&] { return Request{"POST", "/api/v1/sessions", R"({"actor":"bob"})"}; },
         [&] { return api_->get("/api/v1/sessions").body; }, 201},
        {"approve", [&] {
             id = session_with();
             EXPECT_TRUE(api_->sessions->update(id, [](session::Session& s) { s.state = session::SessionState::WaitingApproval; }));
             return Request{"POST", "/api/v1/sessions/" + id + "/approve", "{}"};
         }, session_view, 200},
        {"terminate", [&] {
             id = session_with();
             return Request{"DELETE", "/api/v1/sessions/" + id, ""};
         }, session_view, 200, true},
        {"escalate", [&] {
             id = session_with();
             return Request{"POST", "/api/v1/sessions/" + id + "/escalate", R"({"tool_name":"Bash","reason":"sudo"})"};
         }, session_view, 201},
        {"resolve an escalation", [&] {
             id = session_with();
             auto e = api_->post("/api/v1/sessions/" + id + "/escalate", R"({"tool_name":"Bash","reason":"sudo"})");
             const std::string esc = body_of(e)["escalation_id"];
             return Request{"POST", "/api/v1/escalations/" + esc + "/resolve", R"({"approved":false})"};
         }, session_view, 200, true},
        {"approve an escalation", [&] {
             id = session_with();
             auto e = api_->post("/api/v1/sessions/" + id + "/escalate", R"({"tool_name":"Bash","reason":"sudo"})");
             const std::string esc = body_of(e)["escalation_id"];
             return Request{"POST", "/api/v1/escalations/" + esc + "/resolve", R"({"approved":true})"};
         }, session_view, 200},
        {"grant JIT access", [&] {
             id = session_with();
             return Request{"POST", "/api/v1/sessions/" + id + "/jit", R"({"scope":"/home/u/.aws"})"};
         }, session_view, 201},
        {"revoke JIT access", [&] {
             id = session_with();
             auto g = api_->post("/api/v1/sessions/" + id + "/jit", R"({"scope":"/home/u/.aws"})");
             const std::string jit = body_of(g)["jit_id"];
             return Request{"POST", "/api/v1/sessions/" + id + "/jit/" + jit + "/revoke", "{}"};
         }, session_view, 200, true},
        {"session policy rule", [&] {
             id = session_with();
             return Request{"POST", "/api/v1/sessions/" + id + "/policy", R"({"class":"file_read","action":"block"})"};
         }, [&] { return api_->get("/api/v1/sessions/" + id + "/policy").body; }, 200},
        {"access-control policy", [&] { return Request{"POST", "/api/v1/policy", R"({"action":"set_enforce","value":false})"}; },
         [&] { return api_->get("/api/v1/policy").body; }, 200},
        {"network switches", [&] { return Request{"POST", "/api/v1/network", R"({"mode":"high","enforce":"observe"})"}; },
         [&] { return api_->get("/api/v1/network").body; }, 200},
        {"intent policy", [&] {
             return Request{"POST", "/api/v1/intent-policy", R"({"category":"pii","action":"ALLOW","description":"d"})"};
         }, [&] { return api_->get("/api/v1/intent-policy").body; }, 200},
        {"quick action", [&] {
             return Request{"POST", "/api/v1/policy/quick-action", R"({"action":"block","target":"evil.example","scope":"domain"})"};
         }, [&] { return api_->get("/api/v1/policy/quick-rules").body + api_->get("/api/v1/policy").body; }, 200},
        {"file access rules", [&] {
             return Request{"POST", "/api/v1/file-access-rules",
                            R"({"rules":[{"id":"a","pattern":"~/.ssh/*","action":"block","source":"custom"}]})"};
         }, [&] { return api_->get("/api/v1/file-access-rules").body; }, 200},
        {"secret acknowledged", [&] { return Request{"POST", "/api/v1/secrets/sec-1/acknowledge", "{}"}; },
         [&] { return api_->get("/api/v1/secrets").body; }, 200},
        {"session token", [&] {
             id = session_with();
             return Request{"GET", "/api/v1/sessions/" + id + "/jwt", ""};
         }, [] { return std::string(); }, 200},
        {"rotate the API token", [&] {
             return Request{"POST", "/api/v1/auth/rotate", R"({"token":")" + std::string(64, 'b') + R"("})"};
         }, [&] { return std::to_string(api_->get("/api/v1/auth/status").status); }, 200},
    };
    size_t refusals = 0, held = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Request rq = c.setup();
        const std::string before = c.view();
        const size_t entries = api_->audit_entries().size();

        ASSERT_TRUE(refuse_writes());
        if (c.protective) {
            ++held;
            const auto asked_at = time::now();
            auto done = api_->call(rq.method, rq.path, rq.body);
            EXPECT_EQ(done.status, c.status) << done.body;
            EXPECT_TRUE(body_of(done)["ok"].get<bool>()) << done.body;
            EXPECT_EQ(body_of(done)["audit"], "pending") << done.body;
            EXPECT_NE(c.view(), before);
            EXPECT_EQ(api_->audit_entries().size(), entries);
            EXPECT_EQ(api_->audit->held_entries(), 1u);
            allow_writes();
            // The log stores the held entry by itself once the store takes writes.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (api_->audit->held_entries() != 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const auto after = api_->audit_entries();
            ASSERT_EQ(after.size(), entries + 1);
            EXPECT_GE(after.back().timestamp, asked_at);
            EXPECT_LT(after.back().timestamp - asked_at, std::chrono::seconds(1));  // asked, not stored
            for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].seq, i);
            EXPECT_EQ(api_->audit->verify_chain(), (audit::ChainVerdict{true, std::nullopt}));
            continue;
        }
        ++refusals;
        auto refused = api_->call(rq.method, rq.path, rq.body);
        EXPECT_EQ(refused.status, 503u) << refused.body;
        EXPECT_EQ(refused.body.rfind(R"({"error":"Audit log unavailable: )", 0), 0u) << refused.body;
        EXPECT_NE(refused.body.find("disk full"), std::string::npos) << refused.body;
        EXPECT_EQ(c.view(), before);
        EXPECT_EQ(api_->audit_entries().size(), entries);
        allow_writes();

        auto done = api_->call(rq.method, rq.path, rq.body);
        EXPECT_EQ(done.status, c.status) << done.body;
        if (std::string_view(c.name) == "rotate the API token") api_->full = std::string(64, 'b');
        const auto after = api_->audit_entries();
        EXPECT_GE(after.size(), entries + 1);
        for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].seq, i);
        EXPECT_EQ(api_->audit->verify_chain(), (audit::ChainVerdict{true, std::nullopt}));
    }
    // Refusals were logged as failed appends, the changes that went ahead as such.
    EXPECT_EQ(cap_->find("Audit append failed").size(), refusals);
    const auto unaudited = cap_->find("Audit append failed — protective action taken without its audit entry");
    ASSERT_EQ(unaudited.size(), held);
    EXPECT_EQ(*unaudited[0].field("action"), "terminate");
    EXPECT_EQ(cap_->find("Audit entries held in memory are stored").size(), held);
}

}  // namespace
}  // namespace hv::test
