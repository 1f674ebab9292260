// Health, status, crash-report and cloud-sync routes on the in-process API: the liveness answer
// and the component report without a token, the two snapshots with either token, the crash
// queue listing and switch, and the sync status.
#include <atomic>

#include "cloud_sync/cloud_sync.hpp"
#include "crash_report/crash_report.hpp"
#include "crash_report/report.hpp"
#include "health/health.hpp"
#include "policy/acl.hpp"
#include "proxy/proxy.hpp"
#include "server_fixture.hpp"
#include "updater/updater.hpp"

namespace hv::test {
namespace {

session::Session health_session(std::string id, session::SessionState state) {
    auto s = session::Session::make(std::move(id), session::AgentType(session::AgentType::Kind::Claude), "alice", {},
                                    std::nullopt);
    s.state = state;
    s.start_time = time::now();
    return s;
}

class HealthRoutes : public ApiRoutesTest {
protected:
    // A fresh API whose state `prepare` adjusts before it serves.
    void restart(std::function<void(api::ApiState&)> prepare) {
        api_.reset();
        ApiServer::Options o;
        o.prepare = std::move(prepare);
        api_ = std::make_unique<ApiServer>(std::move(o));
    }
    HttpResponse bare(std::string_view method, std::string_view target, const Headers& h = {}, std::string_view body = {}) {
        auto r = http_request(api_->port, method, target, h, body);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : HttpResponse{};
    }
    json::Value components() {
        auto r = bare("GET", "/api/v1/health/components");
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r);
    }
    json::Value entry(std::string_view id) {
        const json::Value report = components();
        for (const auto& e : report["components"])
            if (e["id"] == id) return e;
        ADD_FAILURE() << "no " << id;
        return {};
    }
};

TEST_F(HealthRoutes, LivenessWithoutTokenAndAnyQuery) {
    for (auto target : {"/api/v1/health", "/api/v1/health?x=1"}) {
        auto r = bare("GET", target);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.body, R"({"ok":true,"version":"0.1.0","ebpf_active":false,"kernel_monitoring":"inactive"})");
    }
    api_->state->ebpf_active->store(true);
    EXPECT_EQ(bare("GET", "/api/v1/health").body,
              R"({"ok":true,"version":"0.1.0","ebpf_active":true,"kernel_monitoring":"active"})");
}

TEST_F(HealthRoutes, ComponentReportWithoutToken) {
    root_->save("HV_LLAMA_URL", "http://:1/v1");  // an empty host: down without a lookup
    auto report = components();
    ASSERT_EQ(report["components"].size(), 4u);
    EXPECT_EQ(report["status"], "critical");  // no kernel programs
    const char* ids[] = {"daemon", "ebpf", "tls", "engine"};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(report["components"][i]["id"], ids[i]);
    EXPECT_EQ(report["components"][0].dump(),
              R"({"id":"daemon","label":"Security daemon","critical":true,"status":"ok","detail":"API responding"})");
    EXPECT_EQ(report["components"][1]["detail"], "not attached — enforcement OFF");
    EXPECT_EQ(report["components"][3]["detail"], "not reachable at :1 — start llama-server");
    EXPECT_EQ(bare("GET", "/api/v1/health/components?verbose=1").status, 200u);
}

TEST_F(HealthRoutes, DaemonEntryFollowsStoresAndListener) {
    auto listening = std::make_shared<std::atomic<bool>>(false);
    restart([listening](api::ApiState& s) {
        auto h = std::make_shared<health::HealthState>();
        h->sessions_temporary = true;
        h->listener = health::Listener::Gateway;
        h->listen_addr = "127.0.0.1:7710";
        h->listening = [listening] { return listening->load(); };
        h->lsm = [] { return health::LsmCoverage{3, 14}; };
        h->tls_probes = [] { return 3u; };
        s.health = h;
        s.ebpf_active->store(true);
    });
    root_->save("HV_LLAMA_URL", "http://:1/v1");
    auto daemon = entry("daemon");
    EXPECT_EQ(daemon["status"], "warning");
    EXPECT_EQ(daemon["detail"], "session store on temporary fallback; gateway not listening on 127.0.0.1:7710");
    listening->store(true);
    EXPECT_EQ(entry("daemon")["detail"], "session store on temporary fallback");

    auto report = components();
    EXPECT_EQ(report["status"], "warning");
    EXPECT_EQ(report["components"][1]["detail"], "3 of 14 LSM hooks attached — enforcement DEGRADED");
    EXPECT_EQ(report["components"][2]["detail"], "3 uprobes attached");
}

TEST_F(HealthRoutes, TlsEntryIsDegradedWhileCaptureRecordsAreLost) {
    auto lost = std::make_shared<std::atomic<std::uint64_t>>(1'234);
    restart([lost](api::ApiState& s) {
        auto h = std::make_shared<health::HealthState>();
        h->tls_probes = [] { return 4u; };
        h->tls_records_lost = [lost] { return lost->load(); };
        s.health = h;
        s.ebpf_active->store(true);
    });
    root_->save("HV_LLAMA_URL", "http://:1/v1");
    auto tls = entry("tls");
    EXPECT_EQ(tls["status"], "degraded");
    EXPECT_EQ(tls["detail"], "4 uprobes attached — 1234 capture records lost in the last 30 s (ring buffer full or plaintext unreadable)");
    lost->store(0);
    EXPECT_EQ(entry("tls")["status"], "ok");
}

TEST_F(HealthRoutes, StoreThatDoesNotAnswerIsDown) {
    restart([](api::ApiState& s) { s.audit = nullptr; });
    auto daemon = entry("daemon");
    EXPECT_EQ(daemon["status"], "down");
    EXPECT_EQ(daemon["detail"], "store unavailable: audit");
}

TEST_F(HealthRoutes, StatusCountsLiveSessions) {
    ASSERT_TRUE(api_->sessions->create(health_session("a", session::SessionState::Active)));
    ASSERT_TRUE(api_->sessions->create(health_session("w", session::SessionState::WaitingApproval)));
    ASSERT_TRUE(api_->sessions->create(health_session("t", session::SessionState::Terminated)));
    api_->state->events_total->store(7);
    api_->state->threats_blocked->store(2);

    EXPECT_EQ(bare("GET", "/api/v1/status").status, 401u);
    EXPECT_EQ(bare("GET", "/api/v1/health/detailed").status, 401u);
    auto r = api_->call("GET", "/api/v1/status?x=1", {}, false, &api_->read_only);
    ASSERT_EQ(r.status, 200u) << r.body;
    auto v = body_of(r);
    v.erase("db_size_bytes");
    EXPECT_EQ(v.dump(), R"({"connected":false,"version":"0.1.0","threats_blocked":2,"events_total":7,)"
                        R"("active_sessions":2,"waiting_approval":0,"ebpf_active":false,)"
                        R"("kernel_monitoring":"inactive","enforce_mode":true})");
    EXPECT_GT(body_of(r)["db_size_bytes"].get<uint64_t>(), 0u);

    std::atomic<std::size_t> subscribers{1};
    api_->state->subscriber_count = [&subscribers] { return subscribers.load(); };
    EXPECT_EQ(body_of(api_->get("/api/v1/status"))["connected"], true);
    api_->state->subscriber_count = nullptr;
}

TEST_F(HealthRoutes, DetailedWithoutAndWithTheServices) {
    auto r = api_->call("GET", "/api/v1/health/detailed", {}, false, &api_->read_only);
    ASSERT_EQ(r.status, 200u) << r.body;
    auto v = body_of(r);
    v.erase("db_size_bytes");
    EXPECT_EQ(v.dump(), R"({"version":"0.1.0","ebpf_active":false,"enforce_mode":true,"events_total":0,)"
                        R"("threats_blocked":0,"active_sessions":0,"policy_count":0,"proxy_running":false,)"
                        R"("proxy_connections":0,"proxy_blocks":0,"proxy_detections":0,)"
                        R"("cloud_sync":{"enabled":false},"update":{"enabled":false},"crash_reporting":false,)"
                        R"("auth_active":true})");

    auto sync = std::make_shared<cloud_sync::SyncStatus>();
    sync->record.events_synced = 5;
    sync->record.events_pending = 3;
    sync->record.console_url = "https://console.test";
    auto update = std::make_shared<updater::UpdateStatus>();
    restart([sync, update](api::ApiState& s) {
        s.cloud_sync_status = sync;
        s.update_status = update;
        s.crash_reporter = std::make_shared<crash_report::CrashReporter>(true, "https://crash.test/v1/crash");
        s.proxy_stats->connections_total = 4;
        s.acl->insert_policy("skill", {});
    });
    auto d = body_of(api_->get("/api/v1/health/detailed"));
    EXPECT_EQ(d["cloud_sync"].dump(), R"({"enabled":true,"connected":false,"events_synced":5,"events_pending":3})");
    EXPECT_EQ(d["update"].dump(),
              R"({"current_version":"0.1.0","latest_version":null,"update_available":false,"last_check":null})");
    EXPECT_EQ(d["crash_reporting"], true);
    EXPECT_EQ(d["proxy_connections"], 4);
    EXPECT_EQ(d["policy_count"], 1);
}

TEST_F(HealthRoutes, CloudSyncStatus) {
    EXPECT_EQ(api_->get("/api/v1/cloud-sync/status").body, R"({"enabled":false,"message":"Cloud sync not configured"})");
    auto sync = std::make_shared<cloud_sync::SyncStatus>();
    sync->record.console_url = "https://console.test";
    restart([sync](api::ApiState& s) { s.cloud_sync_status = sync; });
    auto r = api_->call("GET", "/api/v1/cloud-sync/status", {}, false, &api_->read_only);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"enabled":true,"connected":false,"last_sync":null,"events_synced":0,"events_pending":0,)"
                      R"("last_error":null,"console_url":"https://console.test"})");
}

class CrashRoutes : public HealthRoutes {
protected:
    void SetUp() override {
        HealthRoutes::SetUp();
        reporter_ = std::make_shared<crash_report::CrashReporter>(false, "https://127.0.0.1:1/v1/crash");
        restart([r = reporter_](api::ApiState& s) { s.crash_reporter = r; });
        fs::create_directories(reporter_->queue_dir());
    }
    std::shared_ptr<crash_report::CrashReporter> reporter_;
};

TEST_F(CrashRoutes, ListingLeavesGarbageOnDisk) {
    auto empty = body_of(api_->get("/api/v1/crash-reports"));
    EXPECT_EQ(empty.dump(), R"({"enabled":false,"queued":0,"reports":[]})");

    const auto report = crash_report::make_report("boom", "main.cpp:1:2", "0: halvorin::main");
    write_file(reporter_->queue_dir() / (report.id + ".json"), crash_report::pretty_text(report));
    write_file(reporter_->queue_dir() / "garbage.json", "{not json");
    write_file(reporter_->queue_dir() / "notes.txt", "x");
    auto r = api_->call("GET", "/api/v1/crash-reports", {}, false, &api_->read_only);
    ASSERT_EQ(r.status, 200u);
    auto v = body_of(r);
    EXPECT_EQ(v["queued"], 1);
    ASSERT_EQ(v["reports"].size(), 1u);
    EXPECT_EQ(v["reports"][0]["id"], report.id);
    EXPECT_EQ(v["reports"][0]["panic_message"], report.panic_message);
    EXPECT_TRUE(fs::exists(reporter_->queue_dir() / "garbage.json"));
    EXPECT_TRUE(fs::exists(reporter_->queue_dir() / (report.id + ".json")));
}

TEST_F(CrashRoutes, OptInOnlyByBooleanTrue) {
    struct Case {
        std::string body;
        std::string message;
    };
    const Case cases[] = {
        {R"({"enabled":true})", "Crash reporting enabled"},
        {R"({"enabled":"yes"})", "Crash reporting disabled"},
        {R"({"enabled":true,"x":1})", "Crash reporting enabled"},
        {R"({"enabled":1})", "Crash reporting disabled"},
        {R"({})", "Crash reporting disabled"},
        {R"([true])", "Crash reporting disabled"},
        {R"(5)", "Crash reporting disabled"},
        {R"("enabled")", "Crash reporting disabled"},
        {R"(null)", "Crash reporting disabled"},
        {R"({"enabled":null})", "Crash reporting disabled"},
    };
    for (const auto& c : cases) {
        auto r = api_->post("/api/v1/crash-report/opt-in", c.body);
        EXPECT_EQ(r.status, 200u) << c.body;
        EXPECT_EQ(r.body, R"({"ok":true,"message":")" + c.message + R"("})") << c.body;
        const bool on = c.message.ends_with("enabled");
        EXPECT_EQ(reporter_->enabled(), on) << c.body;
        EXPECT_EQ(body_of(api_->get("/api/v1/crash-reports"))["enabled"], on);
    }
    EXPECT_TRUE(cap_->contains("Crash reporting opted in via API"));
    EXPECT_TRUE(cap_->contains("Crash reporting opted out via API"));

    // Any JSON value is taken, a repeated member as its last value.
    auto twice = api_->post("/api/v1/crash-report/opt-in", R"({"enabled":false,"enabled":true})");
    EXPECT_EQ(twice.body, R"({"ok":true,"message":"Crash reporting enabled"})");
    // The body reader's refusals come first and change nothing.
    reporter_->set_enabled(true);
    EXPECT_EQ(api_->post("/api/v1/crash-report/opt-in", "{oops").status, 400u);
    EXPECT_EQ(api_->call("POST", "/api/v1/crash-report/opt-in", R"({"enabled":false})", false).status, 415u);
    EXPECT_EQ(api_->call("POST", "/api/v1/crash-report/opt-in", R"({"enabled":false})", true, &api_->read_only).status,
              403u);
    EXPECT_TRUE(reporter_->enabled());
}

}  // namespace
}  // namespace hv::test
