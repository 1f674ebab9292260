// Every request type over a real connection, and the engines behind them.
#include "fixture.hpp"

using namespace ipc_test;

namespace {

std::string events_line(std::size_t n) {
    std::vector<SecurityEvent> events;
    for (std::size_t i = 0; i < n; ++i) events.push_back(sample_event(static_cast<int>(i)));
    return DaemonMessage::of_events(std::move(events)).to_json() + "\n";
}

const std::string kOk = "{\"type\":\"ok\"}\n";

}  // namespace

TEST_F(IpcTest, GetEventsAsksTheLastHourWithTheLimitCappedAt1000) {
    start();
    struct Case {
        std::string request;
        std::size_t max;
    } cases[] = {
        {"{\"type\":\"get_events\"}", 100},
        {"{\"type\":\"get_events\",\"limit\":null}", 100},
        {"{\"type\":\"get_events\",\"limit\":5000}", 1000},
        {"{\"type\":\"get_events\",\"limit\":3}", 3},
        {"{\"type\":\"get_events\",\"limit\":0}", 0},
    };
    for (auto& c : cases) {
        EXPECT_EQ(ask(c.request + "\n"), events_line(c.max)) << c.request;
        std::lock_guard l(timeline_->mu);
        ASSERT_FALSE(timeline_->calls.empty());
        EXPECT_EQ(timeline_->calls.back(), std::make_pair(std::uint64_t{3600}, c.max)) << c.request;
    }
    timeline_->fail_reads = true;
    EXPECT_EQ(ask("{\"type\":\"get_events\"}\n"), "{\"type\":\"events\",\"payload\":[]}\n");
}

TEST_F(IpcTest, NetworkModeIsStoredAndReadBackOnANewConnection) {
    start();
    EXPECT_EQ(ask("{\"type\":\"get_network_mode\"}\n"), "{\"type\":\"network_mode\",\"mode\":\"low\"}\n");
    EXPECT_EQ(ask("{\"type\":\"set_network_mode\",\"mode\":\"high\"}\n"), "{\"type\":\"network_mode\",\"mode\":\"high\"}\n");
    EXPECT_EQ(ask("{\"type\":\"get_network_mode\"}\n"), "{\"type\":\"network_mode\",\"mode\":\"high\"}\n");
    auto logged = cap_.find("Network mode updated via IPC");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(*logged[0].field("mode"), "High");

    auto refused = ask("{\"type\":\"set_network_mode\",\"mode\":\"HIGH\"}\n");
    EXPECT_EQ(refused.rfind("{\"type\":\"error\",\"message\":\"Invalid request: unknown variant `HIGH`", 0), 0u) << refused;
    EXPECT_EQ(network_->network_mode(), NetworkMode::High);
}

TEST_F(IpcTest, EnforceModeIsStored) {
    start();
    EXPECT_EQ(ask("{\"type\":\"set_enforce_mode\",\"mode\":\"observe\"}\n"), kOk);
    EXPECT_EQ(network_->enforce_mode(), EnforceMode::Observe);
    auto logged = cap_.find("Enforce mode updated via IPC");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(*logged[0].field("mode"), "Observe");
}

TEST_F(IpcTest, RecordIntentReadsTheRecordStrictly) {
    log::set_filter("debug");
    start();
    const std::string complete =
        "{\"session_id\":\"s1\",\"tool_name\":\"read_file\",\"intent\":\"read config\",\"risk_level\":\"low\","
        "\"timestamp\":\"2024-01-01T00:00:00Z\",\"allowed\":true,\"extra\":1}";
    EXPECT_EQ(ask("{\"type\":\"record_intent\",\"record\":" + complete + "}\n"), kOk);
    {
        std::lock_guard l(intents_->mu);
        ASSERT_EQ(intents_->records.size(), 1u);
        EXPECT_EQ(intents_->records[0].tool_name, "read_file");
        EXPECT_TRUE(intents_->records[0].allowed);
    }
    auto logged = cap_.find("MCP proxy intent recorded");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(*logged[0].field("session"), "s1");
    EXPECT_EQ(*logged[0].field("tool"), "read_file");
    EXPECT_EQ(*logged[0].field("intent"), "read config");

    const std::string no_allowed =
        "{\"session_id\":\"s1\",\"tool_name\":\"t\",\"intent\":\"i\",\"risk_level\":\"low\",\"timestamp\":\"x\"}";
    EXPECT_EQ(ask("{\"type\":\"record_intent\",\"record\":" + no_allowed + "}\n"),
              "{\"type\":\"error\",\"message\":\"Invalid IntentRecord: missing field `allowed`\"}\n");
    EXPECT_EQ(ask("{\"type\":\"record_intent\",\"record\":null}\n"),
              "{\"type\":\"error\",\"message\":\"Invalid IntentRecord: invalid type: unit value, expected struct "
              "IntentRecord\"}\n");
    std::lock_guard l(intents_->mu);
    EXPECT_EQ(intents_->records.size(), 1u);
}

TEST_F(IpcTest, ScanSkillsAutoAnswersTheWholeScanResult) {
    start();
    EXPECT_EQ(ask("{\"type\":\"scan_skills_auto\"}\n"),
              "{\"type\":\"skill_scan\",\"payload\":{\"roots_found\":1,\"files_scanned\":2,\"results\":[],"
              "\"overall_risk\":\"low\"}}\n");
    EXPECT_EQ(ask("{\"type\":\"scan_skill\",\"path\":\"/x/y\"}\n"),
              "{\"type\":\"skill_scan\",\"payload\":[{\"path\":\"/x/y\"}]}\n");
}

TEST_F(IpcTest, RequestsWithoutTheirEngineAreRefusedNeverAnsweredOk) {
    log::set_filter("debug");
    start(Engines{});
    const std::pair<const char*, const char*> cases[] = {
        {"{\"type\":\"scan_skill\",\"path\":\"/x\"}", "scan_skill"},
        {"{\"type\":\"update_policy\",\"action\":\"a\",\"value\":[1]}", "update_policy"},
        {"{\"type\":\"add_key_route\",\"key_name\":\"k\",\"key_value\":\"sk-secret-123\",\"destination\":\"d\"}",
         "add_key_route"},
        {"{\"type\":\"remove_key_route\",\"key_name\":\"k\"}", "remove_key_route"},
        {"{\"type\":\"add_comment\"}", "add_comment"},
        {"{\"type\":\"get_events\"}", "get_events"},
        {"{\"type\":\"get_network_mode\"}", "get_network_mode"},
        {"{\"type\":\"set_network_mode\",\"mode\":\"high\"}", "set_network_mode"},
        {"{\"type\":\"set_enforce_mode\",\"mode\":\"observe\"}", "set_enforce_mode"},
        {"{\"type\":\"record_intent\",\"record\":{}}", "record_intent"},
        {"{\"type\":\"scan_skills_auto\"}", "scan_skills_auto"},
    };
    for (auto& [request, name] : cases) {
        EXPECT_EQ(ask(std::string(request) + "\n"),
                  std::string("{\"type\":\"error\",\"message\":\"Request not supported by this daemon: ") + name + "\"}\n");
    }
    EXPECT_EQ(ask("{\"type\":\"get_status\"}\n"), "{\"type\":\"status\",\"payload\":{\"status\":\"running\"}}\n");

    // update_policy, the key routes and scan_skill have their engine interfaces; without a handle they
    // are refused without the stub line.
    EXPECT_EQ(cap_.find("Unhandled request type (stub)").size(), 1u);
    for (auto& r : cap_.records()) EXPECT_EQ(r.line.find("sk-secret-123"), std::string::npos) << r.line;
}

namespace {
struct FakeKeyRoutes : KeyRoutes {
    std::map<std::string, std::pair<std::string, std::string>> routes;
    void add_route(std::string name, std::string key, std::string dest) override { routes[name] = {key, dest}; }
    bool remove_route(const std::string& name) override { return routes.erase(name) > 0; }
};
}  // namespace

TEST_F(IpcTest, KeyRoutesReachTheDlpEngine) {
    auto routes = std::make_shared<FakeKeyRoutes>();
    Engines e = engines();
    e.key_routes = routes;
    start(std::move(e));
    EXPECT_EQ(ask("{\"type\":\"add_key_route\",\"key_name\":\"K\",\"key_value\":\"sk-secret-123\",\"destination\":\"api.x\"}\n"),
              "{\"type\":\"ok\"}\n");
    ASSERT_EQ(routes->routes.count("K"), 1u);
    EXPECT_EQ(routes->routes["K"], std::make_pair(std::string("sk-secret-123"), std::string("api.x")));
    EXPECT_EQ(ask("{\"type\":\"add_key_route\",\"key_name\":\"E\",\"key_value\":\"\",\"destination\":\"d\"}\n"),
              "{\"type\":\"error\",\"message\":\"key_value must not be empty\"}\n");
    EXPECT_EQ(routes->routes.count("E"), 0u);
    EXPECT_EQ(ask("{\"type\":\"remove_key_route\",\"key_name\":\"K\"}\n"), "{\"type\":\"ok\"}\n");
    EXPECT_EQ(ask("{\"type\":\"remove_key_route\",\"key_name\":\"K\"}\n"),
              "{\"type\":\"error\",\"message\":\"No key route named 'K'\"}\n");
    for (auto& r : cap_.records()) EXPECT_EQ(r.line.find("sk-secret-123"), std::string::npos) << r.line;
}
