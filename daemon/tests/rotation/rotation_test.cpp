// The secret rotation tracker: its JSON, the list order, the summary, overdue and the actions.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "secrets/rotation.hpp"

namespace {

using namespace hv;
using namespace hv::secrets;
using namespace std::chrono_literals;

const time::Timestamp kNow = time::from_unix_seconds(1'750'000'000);  // 2025-06-15T15:06:40Z

struct Fixture {
    std::shared_ptr<time::Timestamp> now = std::make_shared<time::Timestamp>(kNow);
    RotationStore store{[n = now] { return *n; }};
};

TrackedSecret secret(std::string id, SecretSeverity sev, time::Timestamp detected,
                     RotationStatus status = RotationStatus::Pending) {
    TrackedSecret s;
    s.id = std::move(id);
    s.kind = SecretKind::GitHubToken;
    s.severity = sev;
    s.file_path = "/home/u/project/.env";
    s.line_number = 3;
    s.masked = "ghp_****abcd";
    s.status = status;
    s.detected_at = detected;
    s.last_seen_at = detected;
    return s;
}

std::vector<std::string> ids(const std::vector<TrackedSecret>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.id);
    return out;
}

TEST(RotationStore, EmptyStore) {
    Fixture f;
    EXPECT_TRUE(f.store.list().empty());
    EXPECT_TRUE(f.store.overdue().empty());
    EXPECT_EQ(json::to_string(f.store.summary()),
              R"({"total":0,"pending":0,"in_progress":0,"rotated":0,"acknowledged":0,"revoked":0,"overdue":0,)"
              R"("critical":0,"high":0,"medium":0,"low":0})");
    EXPECT_FALSE(f.store.trigger_rotation("x", "me"));
    EXPECT_FALSE(f.store.confirm_rotated("x", std::nullopt));
    EXPECT_FALSE(f.store.acknowledge("x", "n"));
    EXPECT_FALSE(f.store.revoke("x", std::nullopt));
}

TEST(TrackedSecret, JsonWithNullsAndKindByName) {
    auto s = secret("fp1", SecretSeverity::High, kNow);
    EXPECT_EQ(json::to_string(s),
              R"({"id":"fp1","kind":"git_hub_token","severity":"HIGH","file_path":"/home/u/project/.env",)"
              R"("line_number":3,"masked":"ghp_****abcd","status":"pending","detected_at":"2025-06-15T15:06:40Z",)"
              R"("last_seen_at":"2025-06-15T15:06:40Z","rotation_triggered_at":null,"rotation_by":null,)"
              R"("rotated_at":null,"notes":null})");
    s.kind = SecretKind::OpenAiKey;
    s.status = RotationStatus::InProgress;
    s.rotation_by = "ops";
    EXPECT_NE(json::to_string(s).find(R"("kind":"open_ai_key","severity":"HIGH")"), std::string::npos);
    EXPECT_NE(json::to_string(s).find(R"("status":"in_progress")"), std::string::npos);
    EXPECT_NE(json::to_string(s).find(R"("rotation_by":"ops")"), std::string::npos);
}

TEST(RotationStore, ListBySeverityThenNewestFirstWithStatusFilter) {
    Fixture f;
    const auto ten = kNow - 2h, eleven = kNow - 1h;
    f.store.insert(secret("c-10", SecretSeverity::Critical, ten));
    f.store.insert(secret("h", SecretSeverity::High, kNow));
    f.store.insert(secret("c-11", SecretSeverity::Critical, eleven));
    f.store.insert(secret("l", SecretSeverity::Low, kNow, RotationStatus::Rotated));
    f.store.insert(secret("a-same", SecretSeverity::Medium, ten));
    f.store.insert(secret("b-same", SecretSeverity::Medium, ten));
    EXPECT_EQ(ids(f.store.list()), (std::vector<std::string>{"c-11", "c-10", "h", "a-same", "b-same", "l"}));
    EXPECT_EQ(ids(f.store.list(RotationStatus::Rotated)), std::vector<std::string>{"l"});
    EXPECT_TRUE(f.store.list(RotationStatus::Revoked).empty());
}

TEST(RotationStore, OverdueByWholeDays) {
    Fixture f;
    f.store.insert(secret("crit-young", SecretSeverity::Critical, kNow - 86'399s));
    f.store.insert(secret("crit-day", SecretSeverity::Critical, kNow - 86'400s));
    f.store.insert(secret("crit-future", SecretSeverity::Critical, kNow + 5 * 24h));
    f.store.insert(secret("high-90", SecretSeverity::High, kNow - 90 * 24h - 86'399s));
    f.store.insert(secret("high-91", SecretSeverity::High, kNow - 91 * 24h));
    f.store.insert(secret("med-181", SecretSeverity::Medium, kNow - 181 * 24h, RotationStatus::InProgress));
    f.store.insert(secret("low-366", SecretSeverity::Low, kNow - 366 * 24h));
    f.store.insert(secret("low-365", SecretSeverity::Low, kNow - 365 * 24h - 999ms));
    f.store.insert(secret("high-done", SecretSeverity::High, kNow - 400 * 24h, RotationStatus::Rotated));
    EXPECT_EQ(ids(f.store.overdue()), (std::vector<std::string>{"crit-day", "high-91", "med-181", "low-366"}));
    EXPECT_EQ(f.store.summary().overdue, 4u);

    // A HIGH pending secret 91 days old is overdue; acknowledged it is not.
    EXPECT_TRUE(f.store.acknowledge("high-91", std::nullopt));
    EXPECT_EQ(ids(f.store.overdue()), (std::vector<std::string>{"crit-day", "med-181", "low-366"}));
    // The clock moves one second: the young critical one and the 90-day HIGH one turn overdue.
    *f.now += 1s;
    EXPECT_EQ(f.store.summary().overdue, 5u);

    // The helper filters the list it is given, order kept.
    auto listed = f.store.list();
    std::reverse(listed.begin(), listed.end());
    EXPECT_EQ(ids(RotationStore::overdue(listed, *f.now)),
              (std::vector<std::string>{"low-366", "med-181", "high-90", "crit-day", "crit-young"}));
}

TEST(RotationStore, ActionsAndTheirRefusals) {
    Fixture f;
    f.store.insert(secret("p", SecretSeverity::High, kNow - 1h));
    f.store.insert(secret("q", SecretSeverity::Low, kNow - 1h));

    // pending → rotated directly
    *f.now = kNow + 10s;
    EXPECT_TRUE(f.store.confirm_rotated("p", "done by hand"));
    auto p = f.store.list().at(0);
    EXPECT_EQ(p.status, RotationStatus::Rotated);
    EXPECT_EQ(p.rotated_at, kNow + 10s);
    EXPECT_EQ(p.notes, "done by hand");
    EXPECT_FALSE(f.store.trigger_rotation("p", "me"));
    EXPECT_FALSE(f.store.confirm_rotated("p", "again"));
    EXPECT_TRUE(f.store.acknowledge("p", std::nullopt));
    p = f.store.list().at(0);
    EXPECT_EQ(p.status, RotationStatus::Acknowledged);
    EXPECT_EQ(p.notes, "done by hand") << "no notes keeps the old ones";
    EXPECT_TRUE(f.store.acknowledge("p", "seen"));
    EXPECT_EQ(f.store.list().at(0).notes, "seen");

    // pending → in progress → rotated
    *f.now = kNow + 20s;
    EXPECT_TRUE(f.store.trigger_rotation("q", "alice"));
    EXPECT_FALSE(f.store.trigger_rotation("q", "bob"));
    auto q = f.store.list(RotationStatus::InProgress).at(0);
    EXPECT_EQ(q.rotation_triggered_at, kNow + 20s);
    EXPECT_EQ(q.rotation_by, "alice");
    EXPECT_TRUE(f.store.confirm_rotated("q", std::nullopt));
    EXPECT_EQ(f.store.list(RotationStatus::Rotated).at(0).notes, std::nullopt);

    // revoke from any state; severity becomes CRITICAL
    EXPECT_TRUE(f.store.revoke("q", "leaked upstream"));
    q = f.store.list().at(0);
    EXPECT_EQ(q.id, "q");
    EXPECT_EQ(q.status, RotationStatus::Revoked);
    EXPECT_EQ(q.severity, SecretSeverity::Critical);
    EXPECT_EQ(q.notes, "leaked upstream");

    EXPECT_EQ(json::to_string(f.store.summary()),
              R"({"total":2,"pending":0,"in_progress":0,"rotated":0,"acknowledged":1,"revoked":1,"overdue":0,)"
              R"("critical":1,"high":1,"medium":0,"low":0})");
}

}  // namespace
