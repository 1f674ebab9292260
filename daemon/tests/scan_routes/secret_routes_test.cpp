// GET /api/v1/secrets, /summary, /overdue and the four rotation actions.
#include <thread>

#include "fixture.hpp"

namespace hv::test {
namespace {

using namespace std::chrono_literals;
using secrets::RotationStatus;
using secrets::SecretSeverity;

class SecretRoutes : public ScanRoutesTest {
protected:
    void seed(std::string id, SecretSeverity sev, std::chrono::nanoseconds age,
              RotationStatus status = RotationStatus::Pending) {
        secrets::TrackedSecret s;
        s.id = std::move(id);
        s.kind = secrets::SecretKind::GitHubToken;
        s.severity = sev;
        s.file_path = "/home/dev/.env";
        s.line_number = 3;
        s.masked = "ghp_****6789";
        s.status = status;
        s.detected_at = s.last_seen_at = clock() - age;
        s.notes = "first";
        rotation_->insert(std::move(s));
    }
    std::vector<std::string> ids(const json::Value& list) {
        std::vector<std::string> out;
        for (const auto& s : list["secrets"]) out.push_back(s["id"].get<std::string>());
        return out;
    }
    json::Value secret(const std::string& id) {
        const json::Value list = parse(api_->get("/api/v1/secrets"));
        for (const auto& s : list["secrets"])
            if (s["id"] == id) return s;
        return nullptr;
    }
};

TEST_F(SecretRoutes, EmptyStore) {
    EXPECT_EQ(api_->get("/api/v1/secrets").body, R"({"count":0,"secrets":[]})");
    EXPECT_EQ(api_->get("/api/v1/secrets/overdue").body, R"({"overdue_count":0,"secrets":[]})");
    EXPECT_EQ(api_->get("/api/v1/secrets/summary").body,
              R"({"total":0,"pending":0,"in_progress":0,"rotated":0,"acknowledged":0,"revoked":0,"overdue":0,"critical":0,"high":0,"medium":0,"low":0})");
    const auto r = api_->get("/api/v1/secrets");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
}

TEST_F(SecretRoutes, ListOrderAndStatusFilter) {
    seed("c-old", SecretSeverity::Critical, 10h);
    seed("c-new", SecretSeverity::Critical, 1h);
    seed("h-newest", SecretSeverity::High, 1min);
    seed("l-rotated", SecretSeverity::Low, 2h, RotationStatus::Rotated);

    const auto all = parse(api_->get("/api/v1/secrets"));
    EXPECT_EQ(all["count"], 4);
    EXPECT_EQ(ids(all), (std::vector<std::string>{"c-new", "c-old", "h-newest", "l-rotated"}));
    // Members of a tracked secret in their order.
    std::vector<std::string> keys;
    for (const auto& [k, v] : all["secrets"][0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "severity", "file_path", "line_number", "masked", "status",
                                              "detected_at", "last_seen_at", "rotation_triggered_at", "rotation_by",
                                              "rotated_at", "notes"}));

    struct Case {
        const char* query;
        std::size_t count;
    } cases[] = {{"?status=pending", 3}, {"?status=rotated", 1}, {"?status=revoked", 0}, {"?status=Pending", 4},
                 {"?status=expired", 4}, {"?status=", 4},        {"?other=1", 4}};
    for (const auto& c : cases) {
        const auto r = parse(api_->get(std::string("/api/v1/secrets") + c.query));
        EXPECT_EQ(r["count"], c.count) << c.query;
        EXPECT_EQ(r["secrets"].size(), c.count) << c.query;
    }
    const auto twice = api_->get("/api/v1/secrets?status=pending&status=rotated");
    EXPECT_EQ(twice.status, 400u);
    EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `status`");
}

TEST_F(SecretRoutes, OverdueBoundariesAndSummaryAgree) {
    seed("c-2359", SecretSeverity::Critical, 23h + 59min);
    seed("c-24h", SecretSeverity::Critical, 24h);
    seed("h-90d", SecretSeverity::High, 24h * 90 + 23h);
    seed("h-91d", SecretSeverity::High, 24h * 91);
    seed("m-181d", SecretSeverity::Medium, 24h * 181, RotationStatus::InProgress);
    seed("l-old-acked", SecretSeverity::Low, 24h * 1000, RotationStatus::Acknowledged);
    seed("l-366d", SecretSeverity::Low, 24h * 366);

    const auto overdue = parse(api_->get("/api/v1/secrets/overdue"));
    EXPECT_EQ(ids(overdue), (std::vector<std::string>{"c-24h", "h-91d", "m-181d", "l-366d"}));
    EXPECT_EQ(overdue["overdue_count"], 4);
    const auto summary = parse(api_->get("/api/v1/secrets/summary"));
    EXPECT_EQ(summary["overdue"], 4);
    EXPECT_EQ(summary["total"], 7);
    EXPECT_EQ(summary["pending"], 5);
    EXPECT_EQ(summary["in_progress"], 1);
    EXPECT_EQ(summary["acknowledged"], 1);
    EXPECT_EQ(summary["critical"], 2);
    EXPECT_EQ(summary["low"], 2);

    // One minute on, the first CRITICAL one is due as well.
    set_clock(clock() + 1min);
    EXPECT_EQ(parse(api_->get("/api/v1/secrets/summary"))["overdue"], 5);
    EXPECT_EQ(parse(api_->get("/api/v1/secrets/overdue"))["overdue_count"], 5);
}

TEST_F(SecretRoutes, TriggerTwiceIsRefusedTheSecondTime) {
    seed("s1", SecretSeverity::High, 1h);
    auto r = api_->post("/api/v1/secrets/s1/trigger", "{}");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true,"message":"Rotation triggered for s1"})");
    const auto s = secret("s1");
    EXPECT_EQ(s["status"], "in_progress");
    EXPECT_EQ(s["rotation_by"], "admin");
    EXPECT_EQ(s["rotation_triggered_at"], json::Value(time::format_z(clock())));
    EXPECT_EQ(audited(), (std::vector<std::string>{R"({"event":"rotation_triggered","secret_id":"s1","by":"admin"})"}));

    r = api_->post("/api/v1/secrets/s1/trigger", R"({"triggered_by":"bob"})");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"({"ok":false,"message":"Secret not found or already in progress"})");
    EXPECT_EQ(audited().size(), 1u);
    EXPECT_EQ(secret("s1")["rotation_by"], "admin");
}

TEST_F(SecretRoutes, TriggeredByIsStoredAsGiven) {
    seed("a", SecretSeverity::Low, 1h);
    seed("b", SecretSeverity::Low, 1h);
    EXPECT_EQ(api_->post("/api/v1/secrets/a/trigger", R"({"triggered_by":"","notes":"ignored"})").status, 200u);
    EXPECT_EQ(api_->post("/api/v1/secrets/b/trigger", R"({"triggered_by":null})").status, 200u);
    EXPECT_EQ(secret("a")["rotation_by"], "");
    EXPECT_EQ(secret("a")["notes"], "first");
    EXPECT_EQ(secret("b")["rotation_by"], "admin");
    EXPECT_EQ(audited(), (std::vector<std::string>{R"({"event":"rotation_triggered","secret_id":"a","by":""})",
                                                   R"({"event":"rotation_triggered","secret_id":"b","by":"admin"})"}));
}

TEST_F(SecretRoutes, ActionsMessagesRefusalsAndNotes) {
    seed("p", SecretSeverity::Low, 1h);
    seed("acked", SecretSeverity::Medium, 1h, RotationStatus::Acknowledged);

    struct Case {
        const char* target;
        const char* body;
        unsigned status;
        const char* reply;
    } cases[] = {
        {"/api/v1/secrets/acked/confirm", "{}", 404, R"({"ok":false,"message":"Secret not found"})"},
        {"/api/v1/secrets/nope/acknowledge", "{}", 404, R"({"ok":false,"message":"Secret not found"})"},
        {"/api/v1/secrets/nope/revoke", "{}", 404, R"({"ok":false,"message":"Secret not found"})"},
        {"/api/v1/secrets/nope/trigger", "{}", 400, R"({"ok":false,"message":"Secret not found or already in progress"})"},
        {"/api/v1/secrets/P/revoke", "{}", 404, R"({"ok":false,"message":"Secret not found"})"},
        {"/api/v1/secrets/p%2Fx/revoke", "{}", 404, R"({"ok":false,"message":"Secret not found"})"},
        {"/api/v1/secrets/p%00/revoke", "{}", 404, R"({"ok":false,"message":"Secret not found"})"},
        {"/api/v1/secrets/p/revoke", R"({"notes":null})", 200, R"({"ok":true,"message":"Secret p marked revoked"})"},
        {"/api/v1/secrets/p/acknowledge", R"({"notes":""})", 200, R"({"ok":true,"message":"Secret p acknowledged"})"},
        {"/api/v1/secrets/acked/revoke", R"({"notes":"gone"})", 200, R"({"ok":true,"message":"Secret acked marked revoked"})"},
    };
    for (const auto& c : cases) {
        const auto r = api_->post(c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.reply) << c.target;
    }
    const std::string long_id(4096, 'x');
    EXPECT_EQ(api_->post("/api/v1/secrets/" + long_id + "/confirm", "{}").status, 404u);

    // Revoking the LOW secret made it CRITICAL; acknowledging it kept that and cleared the notes.
    const auto p = secret("p");
    EXPECT_EQ(p["severity"], "CRITICAL");
    EXPECT_EQ(p["status"], "acknowledged");
    EXPECT_EQ(p["notes"], "");
    EXPECT_EQ(secret("acked")["notes"], "gone");
    EXPECT_EQ(parse(api_->get("/api/v1/secrets"))["secrets"][0]["severity"], "CRITICAL");
    EXPECT_EQ(audited(), (std::vector<std::string>{R"({"event":"secret_revoked","secret_id":"p"})",
                                                   R"({"event":"secret_acknowledged","secret_id":"p"})",
                                                   R"({"event":"secret_revoked","secret_id":"acked"})"}));

    seed("q", SecretSeverity::High, 1h, RotationStatus::InProgress);
    EXPECT_EQ(api_->post("/api/v1/secrets/q/confirm", R"({"notes":"done"})").body,
              R"({"ok":true,"message":"Rotation confirmed for q"})");
    EXPECT_EQ(secret("q")["status"], "rotated");
    EXPECT_EQ(secret("q")["rotated_at"], json::Value(time::format_z(clock())));
    EXPECT_EQ(audited().back(), R"({"event":"rotation_confirmed","secret_id":"q"})");
}

TEST_F(SecretRoutes, ReadersRefuseBeforeTheStore) {
    seed("s1", SecretSeverity::High, 1h);
    auto r = api_->post("/api/v1/secrets/s1/trigger", R"({"notes":5})");
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(r.body.rfind("Failed to deserialize the JSON body into the target type: ", 0), 0u) << r.body;
    r = api_->call("POST", "/api/v1/secrets/s1/trigger", "", true);
    EXPECT_EQ(r.status, 415u);
    EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");
    r = api_->post("/api/v1/secrets/s1/trigger", "{");
    EXPECT_EQ(r.status, 400u);
    r = api_->post("/api/v1/secrets/s1/trigger", R"({"notes":")" + std::string(2 * 1024 * 1024, 'n') + "\"}");
    EXPECT_EQ(r.status, 413u);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
    r = api_->post("/api/v1/secrets/%FF/trigger", "{}");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(secret("s1")["status"], "pending");
    EXPECT_TRUE(audited().empty());
}

TEST_F(SecretRoutes, ConcurrentTriggersOneWins) {
    seed("s1", SecretSeverity::Critical, 1h);
    std::atomic<int> ok{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] {
            const auto r = api_->post("/api/v1/secrets/s1/trigger", "{}");
            (r.status == 200 ? ok : refused)++;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(refused.load(), 1);
    EXPECT_EQ(audited().size(), 1u);
}

}  // namespace
}  // namespace hv::test
