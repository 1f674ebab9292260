// The monitoring read routes over HTTP on the in-process API: events, threats, traces, the NHI
// and shadow-AI inventories, proxy and containment status, the analyzer results and the feed's
// indicators, each read from the real component behind it.
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "analyzer/baseline.hpp"
#include "analyzer/correlation.hpp"
#include "analyzer/observer.hpp"
#include "api/routes/helpers.hpp"
#include "common/async.hpp"
#include "common/digest.hpp"
#include "containment/containment.hpp"
#include "proxy/pattern_reload.hpp"
#include "proxy/pattern_store.hpp"
#include "proxy/proxy.hpp"
#include "server_fixture.hpp"
#include "store/store.hpp"
#include "support/cgroup_lab.hpp"
#include "support/ed25519_signer.hpp"
#include "support/sqlite_cli.hpp"
#include "support/stub_server.hpp"

namespace hv::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kQueryRefusal = "Failed to deserialize query string: ";

SecurityEvent event_of(EventKind kind, uint32_t pid, std::string process, std::string target, bool allowed,
                       time::Timestamp ts) {
    SecurityEvent e;
    e.id = digest::uuid_v4();
    e.kind = kind;
    e.pid = pid;
    e.process = std::move(process);
    e.target = std::move(target);
    e.allowed = allowed;
    e.timestamp = ts;
    return e;
}

std::vector<std::string> ids_of(const json::Value& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["id"].get<std::string>());
    return out;
}

class MonitoringRoutes : public ApiRoutesTest {
protected:
    // An event `ago` before now, stored through the timeline.
    SecurityEvent add(EventKind kind, uint32_t pid, std::string process, std::string target, bool allowed = true,
                      std::chrono::nanoseconds ago = 1s) {
        auto e = event_of(kind, pid, std::move(process), std::move(target), allowed, time::now() - ago);
        EXPECT_TRUE(api_->timeline->insert(e));
        return e;
    }
    // The SQL that stores the event behind the timeline's insert filter (which keeps noise out),
    // as an older store may hold it; run it with store_raw.
    std::string raw_insert(const SecurityEvent& e) {
        EXPECT_TRUE(api_->timeline->insert(event_of(EventKind::FileWrite, e.pid, "seed", "/seed", true, e.timestamp - 1h)));
        const std::string key = analyzer::Timeline::time_key(e.timestamp);
        std::string hex;
        for (unsigned char c : key) {
            static const char* d = "0123456789ABCDEF";
            hex += d[c >> 4];
            hex += d[c & 15];
        }
        std::string value = e.to_json();
        std::string quoted;
        for (char c : value) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        return "INSERT OR REPLACE INTO kv(tree,key,value) SELECT id, X'" + hex + "', CAST('" + quoted +
               "' AS BLOB) FROM trees WHERE name='pid:" + std::to_string(e.pid) + "';";
    }
    void store_raw(const std::string& sql) {
        if (!have_sqlite3()) GTEST_SKIP() << "the sqlite3 tool is not installed";
        api_->timeline->flush();  // the seed events' trees must exist for the raw rows
        ASSERT_EQ(run_sqlite3(db_file(), "BEGIN;" + sql + "COMMIT;"), 0);
    }
    std::filesystem::path db_file() const { return api_->timeline->path() / "store.sqlite3"; }
    json::Value get_json(std::string_view target, unsigned want = 200) {
        auto r = api_->get(target);
        EXPECT_EQ(r.status, want) << target << ": " << r.body;
        return r.status == 200 || r.body.starts_with("{") || r.body.starts_with("[") ? body_of(r) : json::Value();
    }
};

// --- events -------------------------------------------------------------------------------

TEST_F(MonitoringRoutes, KindFilterTrimsAndLowerCasesAndKeepsNewestFirst) {
    auto c1 = add(EventKind::NetworkConnect, 10, "curl", "1.2.3.4:443", true, 30s);
    add(EventKind::FileWrite, 10, "vim", "/home/u/notes", true, 20s);
    auto d1 = add(EventKind::DnsQuery, 11, "curl", "example.org", true, 10s);
    add(EventKind::NetworkRecv, 11, "curl", "1.2.3.4:443", true, 5s);
    auto c2 = add(EventKind::NetworkConnect, 12, "nc", "5.6.7.8:80", false, 1s);

    auto v = get_json("/api/v1/events?kind=%20Network_Connect%20,dns_query");
    EXPECT_EQ(ids_of(v), (std::vector<std::string>{c2.id, d1.id, c1.id}));
    // The events keep their stored JSON form.
    EXPECT_EQ(json::dump(v[0]), c2.to_json());

    EXPECT_EQ(get_json("/api/v1/events?kind=").size(), 0u);
    EXPECT_EQ(get_json("/api/v1/events?kind=no_such_kind").size(), 0u);
    EXPECT_EQ(get_json("/api/v1/events?kind=dns_query,,").size(), 1u);
    EXPECT_EQ(get_json("/api/v1/events").size(), 5u);
    EXPECT_EQ(get_json("/api/v1/events?limit=2").size(), 2u);
    EXPECT_EQ(api_->get("/api/v1/events?limit=0").body, "[]");
    EXPECT_EQ(api_->get("/api/v1/events?limit=0&kind=dns_query").body, "[]");
    // The kind filter reads ten times the limit before it selects.
    EXPECT_EQ(ids_of(get_json("/api/v1/events?limit=1&kind=network_connect")), std::vector<std::string>{c2.id});
    EXPECT_EQ(ids_of(get_json("/api/v1/events?limit=1&kind=dns_query")), std::vector<std::string>{d1.id});
}

TEST_F(MonitoringRoutes, BadQueriesAreRefused) {
    add(EventKind::FileWrite, 10, "vim", "/x");
    const char* cases[] = {
        "limit=-1", "limit=1.5", "limit=18446744073709551616", "limit=abc", "limit=1&limit=2", "kind=a&kind=b",
    };
    for (const char* q : cases) {
        auto r = api_->get(std::string("/api/v1/events?") + q);
        EXPECT_EQ(r.status, 400u) << q;
        EXPECT_TRUE(r.body.starts_with(kQueryRefusal)) << q << ": " << r.body;
        EXPECT_GT(r.body.size(), kQueryRefusal.size()) << q;
    }
    // Unknown keys are ignored; the largest limit is capped.
    EXPECT_EQ(get_json("/api/v1/events?limit=18446744073709551615&other=1").size(), 1u);
    // A kind text far beyond the request size limit is refused by the server, which goes on.
    auto huge = api_->get("/api/v1/events?kind=" + std::string(1 << 20, ','));
    EXPECT_GE(huge.status, 400u);
    EXPECT_EQ(get_json("/api/v1/events").size(), 1u);
    // As many empty pieces as a request may carry: no event matches.
    EXPECT_EQ(get_json("/api/v1/events?kind=" + std::string(12000, ',')).size(), 0u);
}

TEST_F(MonitoringRoutes, NoiseIsDroppedAfterTheRead) {
    // 100 newest events of which 30 are file_open on noise targets, and older ones behind them.
    std::vector<std::string> kept;
    std::string sql;
    for (int i = 0; i < 20; ++i) add(EventKind::FileWrite, 20, "old", "/older/" + std::to_string(i), true, 1h + i * 1s);
    for (int i = 0; i < 100; ++i) {
        const auto ago = std::chrono::seconds(100 - i);
        if (i % 10 < 3) {
            sql += raw_insert(event_of(EventKind::FileOpen, 30 + i % 3, "node", "/usr/lib/x" + std::to_string(i) + ".so",
                                       true, time::now() - ago));
        } else {
            kept.push_back(add(EventKind::FileWrite, 40, "vim", "/home/u/f" + std::to_string(i), true, ago).id);
        }
    }
    store_raw(sql);
    if (IsSkipped()) return;
    auto v = get_json("/api/v1/events");
    ASSERT_EQ(v.size(), 70u);
    std::reverse(kept.begin(), kept.end());
    EXPECT_EQ(ids_of(v), kept);
    // A file_write on a noise path is no noise.
    auto w = add(EventKind::FileWrite, 41, "vim", "/usr/lib/libx.so");
    EXPECT_EQ(get_json("/api/v1/events?limit=1")[0]["id"], w.id);
}

TEST_F(MonitoringRoutes, LimitIsCappedAtAThousand) {
    for (int i = 0; i < 1005; ++i) add(EventKind::FileWrite, 50 + i % 7, "w", "/f" + std::to_string(i), true, 1s + i * 1ms);
    EXPECT_EQ(get_json("/api/v1/events?limit=5000").size(), 1000u);
}

// --- threats ------------------------------------------------------------------------------

TEST_F(MonitoringRoutes, ThreatsLeaveOutSystemAuthenticationAndOldEvents) {
    add(EventKind::FileOpen, 1, "/usr/sbin/sshd", "/etc/shadow", false, 10s);
    auto sudo = add(EventKind::FileOpen, 2, "sudo", "/etc/sudoers", false, 9s);
    auto cat = add(EventKind::FileOpen, 3, "cat", "/etc/passwd", false, 8s);
    auto upper = add(EventKind::FileOpen, 4, "SUDO", "/etc/shadow", false, 7s);
    add(EventKind::FileOpen, 5, "cat", "/etc/hosts", true, 6s);
    add(EventKind::FileOpen, 6, "cat", "/etc/gshadow", false, 25h);
    add(EventKind::NetworkConnect, 7, "login", "10.0.0.1:22", true, 5s);
    auto v = get_json("/api/v1/threats");
    EXPECT_EQ(ids_of(v), (std::vector<std::string>{upper.id, cat.id, sudo.id}));
}

TEST_F(MonitoringRoutes, BenignSystemFlowTable) {
    struct Case {
        std::string_view process, target;
        bool benign;
    };
    const Case cases[] = {
        {"/usr/sbin/sshd", "/etc/shadow", true},        {"sudo", "/etc/sudoers", false},
        {"cat", "/etc/passwd", false},                  {"SUDO", "/etc/shadow", false},
        {"unix_chkpwd", "/etc/gshadow", true},          {"/usr/bin/login", "/etc/passwd", true},
        {"su", "/home/u/.passwd", true},                {"su", "/etc/passwd/x", true},
        {"polkit-agent-helper-1", "/etc/shadow-", true}, {"sshd-session", "/etc/shadow", false},
        {"", "/etc/shadow", false},                     {"login", "/etc/group", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(api::routes::is_benign_system_flow(c.process, c.target), c.benign) << c.process << " " << c.target;
}

TEST_F(MonitoringRoutes, UnreadableTimelineIs500OnBothRoutes) {
    if (!have_sqlite3()) GTEST_SKIP() << "the sqlite3 tool is not installed";
    add(EventKind::FileWrite, 1, "vim", "/x");
    api_->timeline->flush();
    ASSERT_EQ(run_sqlite3(db_file(), "ALTER TABLE kv RENAME TO kv_moved;"), 0);
    for (std::string_view route : {"/api/v1/events", "/api/v1/threats", "/api/v1/events?kind=file_write"}) {
        auto r = api_->get(route);
        EXPECT_EQ(r.status, 500u) << route;
        EXPECT_EQ(r.body, R"({"error":"timeline unavailable"})") << route;
    }
    // The inventory reports nothing rather than failing.
    auto s = get_json("/api/v1/shadow-ai");
    EXPECT_EQ(s["unauthorized_count"], 0);
    ASSERT_EQ(run_sqlite3(db_file(), "ALTER TABLE kv_moved RENAME TO kv;"), 0);
    EXPECT_EQ(get_json("/api/v1/events").size(), 1u);
}

TEST_F(MonitoringRoutes, LargeTargetsAndManyTreesStream) {
    const std::string big(2 << 20, 'x');
    auto e = add(EventKind::FileOpen, 9, "cat", "/home/u/" + big, false, 2s);
    const auto same = time::now() - 3s;
    for (uint32_t pid = 100; pid < 2100; ++pid)
        ASSERT_TRUE(api_->timeline->insert(event_of(EventKind::FileWrite, pid, "w", "/t", false, same)));
    auto r = api_->get("/api/v1/threats");
    ASSERT_EQ(r.status, 200u);
    auto v = body_of(r);
    ASSERT_EQ(v.size(), 2001u);
    EXPECT_EQ(v[0]["id"], e.id);
    EXPECT_EQ(v[0]["target"].get<std::string>().size(), big.size() + 8);
    // Equal times: the pid tree whose name sorts first.
    EXPECT_EQ(v[1]["pid"], 100);
    EXPECT_EQ(v[2]["pid"], 1000);
}

TEST_F(MonitoringRoutes, HundredThousandPidTrees) {
    if (!have_sqlite3()) GTEST_SKIP() << "the sqlite3 tool is not installed";
    auto e = add(EventKind::FileOpen, 7, "cat", "/etc/hosts", false, 1s);
    ASSERT_EQ(run_sqlite3(db_file(), "WITH RECURSIVE n(i) AS (SELECT 200000 UNION ALL SELECT i + 1 FROM n WHERE i < 299999) "
                                     "INSERT INTO trees(name) SELECT 'pid:' || i FROM n;"),
              0);
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    EXPECT_EQ(ids_of(get_json("/api/v1/threats")), std::vector<std::string>{e.id});
    EXPECT_EQ(ids_of(get_json("/api/v1/events?limit=5")), std::vector<std::string>{e.id});
    ::getrusage(RUSAGE_SELF, &after);
    // A cursor per tree, not a buffer of entries per tree.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 200 * 1024) << "KiB";
}

// --- intent diffs and traces --------------------------------------------------------------

TEST_F(MonitoringRoutes, FreshEngineHasNoDiffsOrTraces) {
    EXPECT_EQ(api_->get("/api/v1/intent-diffs").body, "[]");
    EXPECT_EQ(api_->get("/api/v1/traces").body, "[]");
    for (std::string id : {std::string("trace-00000000-0000-4000-8000-000000000000"), std::string("%00"),
                           std::string(4096, 'a')}) {
        auto r = api_->get("/api/v1/traces/" + id);
        EXPECT_EQ(r.status, 404u) << id.substr(0, 40);
        EXPECT_EQ(r.body, R"({"error":"Trace not found"})");
    }
    EXPECT_EQ(api_->get("/api/v1/traces/%FF").status, 400u);
}

// --- inventories --------------------------------------------------------------------------

session::Session session_of(std::string id, std::string actor, session::SessionState state, time::Timestamp start) {
    auto s = session::Session::make(std::move(id), session::AgentType(session::AgentType::Kind::Claude),
                                    std::move(actor), {}, std::nullopt);
    s.state = state;
    s.start_time = start;
    return s;
}

TEST_F(MonitoringRoutes, NhiListsPrivilegedSessionsOfEveryState) {
    auto none = get_json("/api/v1/nhi");
    EXPECT_EQ(none["nhi_count"], 0);
    EXPECT_EQ(none["identities"], json::Value::array());
    EXPECT_EQ(none["scan_paths"].size(), 9u);
    EXPECT_EQ(none["scan_paths"][0], "~/.aws/credentials");
    EXPECT_EQ(none["scan_paths"][8], "/etc/shadow");
    EXPECT_TRUE(none["scan_time"].get<std::string>().ends_with("+00:00"));

    const auto t0 = time::Timestamp(std::chrono::nanoseconds(1'700'000'000'500'000'000));
    auto ended = session_of("s-ended", "bob", session::SessionState::Terminated, t0);
    ended.privileged = true;
    ended.privileged_reason = "accessed sensitive path: /etc/shadow";
    ended.granted_access = {"~/.aws/credentials"};
    auto bare = session_of("s-bare", "carol", session::SessionState::Active, t0 + 10s);
    bare.privileged = true;
    auto plain = session_of("s-plain", "dave", session::SessionState::Active, t0 + 20s);
    for (auto* s : {&ended, &bare, &plain}) ASSERT_TRUE(api_->sessions->create(*s));

    auto v = get_json("/api/v1/nhi");
    EXPECT_EQ(v["nhi_count"], 2);
    ASSERT_EQ(v["identities"].size(), 2u);
    EXPECT_EQ(json::dump(v["identities"][0]),
              R"({"session_id":"s-bare","actor":"carol","agent_type":"claude","reason":null,"credentials_accessed":[],"detected_at":"2023-11-14T22:13:30.500Z"})");
    EXPECT_EQ(json::dump(v["identities"][1]),
              R"({"session_id":"s-ended","actor":"bob","agent_type":"claude","reason":"accessed sensitive path: /etc/shadow","credentials_accessed":["~/.aws/credentials"],"detected_at":"2023-11-14T22:13:20.500Z"})");
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"scan_time", "nhi_count", "identities", "scan_paths"}));
}

TEST_F(MonitoringRoutes, ShadowAiDetectsUnaccountedProviderTraffic) {
    auto empty = get_json("/api/v1/shadow-ai");
    EXPECT_EQ(empty["monitored_endpoints"], 12);
    EXPECT_EQ(empty["unauthorized_count"], 0);
    EXPECT_EQ(empty["detections"], json::Value::array());

    auto curl = add(EventKind::DnsQuery, 5, "curl", "api.openai.com", true, 5s);
    add(EventKind::NetworkRecv, 5, "curl", "api.openai.com:443", true, 4s);
    add(EventKind::NetworkConnect, 5, "curl", "API.OPENAI.COM:443", true, 3s);
    add(EventKind::FileOpen, 5, "curl", "/home/u/api.openai.com", true, 3s);
    auto v = get_json("/api/v1/shadow-ai");
    ASSERT_EQ(v["unauthorized_count"], 1);
    const auto& d = v["detections"][0];
    EXPECT_EQ(json::dump(d), R"({"provider":"OpenAI","endpoint":"api.openai.com","process":"curl","pid":5,"target":"api.openai.com","timestamp":")" +
                                 time::format_z(curl.timestamp) + R"(","authorized":false,"event_id":")" + curl.id + "\"}");

    // Two rows in one target: two detections, table order.
    add(EventKind::NetworkSend, 6, "py", "api.anthropic.com,api.openai.com", true, 2s);
    v = get_json("/api/v1/shadow-ai");
    ASSERT_EQ(v["unauthorized_count"], 3);
    EXPECT_EQ(v["detections"][0]["provider"], "OpenAI");
    EXPECT_EQ(v["detections"][1]["provider"], "Anthropic Claude");
    EXPECT_EQ(v["detections"][2]["event_id"], curl.id);
}

TEST_F(MonitoringRoutes, LiveSessionsAccountForTheirAgents) {
    add(EventKind::DnsQuery, 7, "claude", "api.openai.com", true, 2s);
    auto count = [&] { return get_json("/api/v1/shadow-ai")["unauthorized_count"].get<int>(); };
    auto s = session_of("s-live", "claude-code", session::SessionState::Active, time::now());
    ASSERT_TRUE(api_->sessions->create(s));
    EXPECT_EQ(count(), 0);
    s.state = session::SessionState::Terminated;
    ASSERT_TRUE(api_->sessions->create(s));
    EXPECT_EQ(count(), 1);
    // An empty actor accounts for nothing, though "" is part of every text.
    auto blank = session_of("s-blank", "", session::SessionState::Active, time::now());
    ASSERT_TRUE(api_->sessions->create(blank));
    EXPECT_EQ(count(), 1);
}

TEST_F(MonitoringRoutes, AccountingTable) {
    auto live = [](std::string actor) {
        return session_of("s", std::move(actor), session::SessionState::Active, time::now());
    };
    const std::vector<session::Session> agents = {live("claude-code"), live("")};
    struct Case {
        std::string_view process;
        bool accounted;
    };
    const Case cases[] = {{"claude", true}, {"claude-code-helper", true}, {"Claude", false}, {"", false}, {"curl", false}};
    for (const auto& c : cases)
        EXPECT_EQ(api::routes::live_session_accounts_for(agents, c.process), c.accounted) << c.process;
    EXPECT_EQ(api::routes::llm_endpoints().size(), 12u);
    EXPECT_EQ(api::routes::llm_endpoints()[11].host, "api.ai21.com");
}

// --- proxy, containment and threat intel --------------------------------------------------

TEST_F(MonitoringRoutes, ProxyStatusReadsTheStatsAndCompiledTables) {
    EXPECT_EQ(api_->get("/api/v1/proxy/status").body,
              R"({"enabled":false,"observe_only":true,"connections_total":0,"blocks_total":0,"detections_total":0,"scanner_patterns":16,"injection_patterns":23,"response_filter_patterns":19})");
    api_->proxy_stats->enabled = true;
    api_->proxy_stats->connections_total += 1;
    EXPECT_EQ(get_json("/api/v1/proxy/status")["connections_total"], 1);
    EXPECT_EQ(get_json("/api/v1/proxy/status")["enabled"], true);
}

TEST_F(MonitoringRoutes, ContainmentWithoutSessions) {
    EXPECT_EQ(api_->get("/api/v1/containment/status").body,
              R"({"available":true,"active_sessions":0,"contained_pid_count":0,"sessions":[]})");
}

template <class T>
T run_on(boost::asio::thread_pool& pool, boost::asio::awaitable<T> aw) {
    return boost::asio::co_spawn(pool, std::move(aw), boost::asio::use_future).get();
}

TEST_F(MonitoringRoutes, ContainmentListsContainedTreesUntilReleased) {
    std::string why;
    auto group = TestCgroup::make(why);
    if (!group) GTEST_SKIP() << why;
    boost::asio::thread_pool pool(2);
    containment::ContainmentEngine::Options o;
    o.cgroup_base = group->path();
    o.cgroup2_mount = group->mount();
    o.resolver = [](const std::string&) -> Result<std::vector<std::string>> { return std::vector<std::string>{}; };
    o.nft_program = (root_->path() / "no-nft").string();
    o.ruleset_dir = root_->path() / "rules";
    auto engine = std::make_shared<containment::ContainmentEngine>(pool.get_executor(), o);
    api_->state->containment = engine;

    ProcessTree three(2), two(1);
    ASSERT_TRUE(three.ok() && two.ok());
    ASSERT_TRUE(run_on(pool, engine->contain_session("s-three", static_cast<uint32_t>(three.root()), "claude")));
    ASSERT_TRUE(run_on(pool, engine->contain_session("s-two", static_cast<uint32_t>(two.root()), "codex")));
    auto v = get_json("/api/v1/containment/status");
    EXPECT_EQ(v["available"], true);
    EXPECT_EQ(v["active_sessions"], 2);
    EXPECT_EQ(v["contained_pid_count"], 5);
    ASSERT_EQ(v["sessions"].size(), 2u);
    for (const auto& s : v["sessions"]) {
        const bool is_three = s["session_id"] == "s-three";
        EXPECT_EQ(s["contained_pids"].size(), is_three ? 3u : 2u);
        EXPECT_EQ(s["root_pid"], is_three ? three.root() : two.root());
        EXPECT_EQ(s["cgroup_path"], (group->path() / (is_three ? "s-three" : "s-two")).string());
    }
    ASSERT_TRUE(run_on(pool, engine->release_session("s-three")));
    v = get_json("/api/v1/containment/status");
    EXPECT_EQ(v["active_sessions"], 1);
    EXPECT_EQ(v["contained_pid_count"], 2);
    EXPECT_EQ(v["sessions"][0]["session_id"], "s-two");
    ASSERT_TRUE(run_on(pool, engine->release_session("s-two")));
    api_->state->containment.reset();
}

TEST_F(MonitoringRoutes, ThreatIntelShowsTheAppliedFeed) {
    EXPECT_EQ(api_->get("/api/v1/threat-intel/recent").body,
              R"({"ioc_count":0,"iocs":[],"feed_version":null,"last_update":null,"source":"halvorin_pattern_feed"})");

    StubServer stub(StubServer::Options{.tls = true});
    Ed25519Signer signer;
    nlohmann::ordered_json doc = {
        {"version", 1},
        {"published_at", "2026-06-01T00:00:00+00:00"},
        {"injection_patterns", nlohmann::ordered_json::array()},
        {"response_patterns", nlohmann::ordered_json::array()},
        {"iocs",
         {{{"ioc_type", "domain"}, {"value", "evil.example"}, {"category", "c2"}, {"severity", "high"},
           {"description", "known C2"}, {"source", "feed"}, {"first_seen", "2026-02-01"}},
          {{"ioc_type", "ip"}, {"value", "203.0.113.9"}, {"category", "scanner"}, {"severity", "low"}},
          {{"ioc_type", "hash"}, {"value", "abc123"}, {"category", "malware"}, {"severity", "critical"}}}},
    };
    const std::string payload = doc.dump();
    stub.on("GET", "/v1/patterns.json",
            {.body = nlohmann::ordered_json{{"payload", payload}, {"signature", signer.sign_hex(payload)}}.dump()});
    auto rt = async::Runtime::build(async::Runtime::Options{2, 1});
    ASSERT_TRUE(rt);
    proxy::PatternReloader::Options ro;
    ro.ca_file = stub.ca()->cert_file();
    proxy::PatternReloader reloader(api_->patterns, stub.url("/v1/patterns.json"), signer.public_key_hex(), 3600, ro);
    auto done = boost::asio::co_spawn((*rt)->executor(), reloader.reload_once(), boost::asio::use_future).get();
    ASSERT_TRUE(done) << done.error().to_string();
    (*rt)->shutdown(2s);

    auto v = get_json("/api/v1/threat-intel/recent");
    EXPECT_EQ(v["ioc_count"], 3);
    EXPECT_EQ(json::dump(v["iocs"]),
              R"([{"ioc_type":"domain","value":"evil.example","category":"c2","severity":"high","description":"known C2","source":"feed","first_seen":"2026-02-01"},)"
              R"({"ioc_type":"ip","value":"203.0.113.9","category":"scanner","severity":"low","description":null,"source":null,"first_seen":null},)"
              R"({"ioc_type":"hash","value":"abc123","category":"malware","severity":"critical","description":null,"source":null,"first_seen":null}])");
    EXPECT_EQ(v["feed_version"], "2026-06-01T00:00:00+00:00");
    EXPECT_TRUE(v["last_update"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(v["source"], "halvorin_pattern_feed");
}

// --- analyzers ----------------------------------------------------------------------------

TEST_F(MonitoringRoutes, AttackPatternsMatchTheGoldenList) {
    std::ifstream in(std::string(HV_ROUTES_GOLDEN_DIR) + "/attack_patterns.json");
    ASSERT_TRUE(in);
    std::stringstream ss;
    ss << in.rdbuf();
    auto golden = json::Value::parse(ss.str());
    auto v = get_json("/api/v1/attack-patterns");
    ASSERT_EQ(v.size(), 10u);
    for (size_t i = 0; i < golden.size(); ++i) EXPECT_EQ(json::dump(v[i]), json::dump(golden[i])) << i;
}

TEST_F(MonitoringRoutes, EmptyAnalyzersAnswerEmptyResults) {
    EXPECT_EQ(api_->get("/api/v1/correlated-threats?limit=5000").body,
              R"({"threats":[],"count":0,"static_findings_loaded":0,"categories_indexed":[]})");
    EXPECT_EQ(api_->get("/api/v1/correlated-threats").body,
              R"({"threats":[],"count":0,"static_findings_loaded":0,"categories_indexed":[]})");
    EXPECT_EQ(api_->get("/api/v1/baseline").body, "[]");
    EXPECT_EQ(api_->get("/api/v1/attack-chains").body, "[]");
    EXPECT_EQ(api_->get("/api/v1/attack-chains/nobody").body, "[]");
    EXPECT_EQ(api_->get("/api/v1/observer/violations").body, "[]");
    auto r = api_->get("/api/v1/baseline/claude");
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, R"({"ok":false,"message":"Agent baseline not found"})");
    for (std::string_view q : {"/api/v1/attack-chains?limit=-1", "/api/v1/observer/violations?limit=x",
                               "/api/v1/correlated-threats?limit=1&limit=2"}) {
        auto bad = api_->get(q);
        EXPECT_EQ(bad.status, 400u) << q;
        EXPECT_TRUE(bad.body.starts_with(kQueryRefusal)) << q;
    }
}

TEST_F(MonitoringRoutes, BaselinesAndChainsFromTheirEngines) {
    auto e = event_of(EventKind::FileOpen, 77, "claude", "/home/u/src/main.rs", true, time::now());
    for (int i = 0; i < 5; ++i) api_->baselines->process(e, "s-" + std::to_string(i));
    auto list = get_json("/api/v1/baseline");
    ASSERT_EQ(list.size(), 1u);
    const std::string name = list[0]["agent_name"].get<std::string>();
    EXPECT_EQ(list[0]["is_mature"], true);
    EXPECT_EQ(get_json("/api/v1/baseline/" + name)["agent_name"], name);
    std::string other = name;
    other[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(other[0])));
    EXPECT_EQ(api_->get("/api/v1/baseline/" + other).status, 404u);

    // Two sessions, each completing the reverse-shell pattern once.
    for (std::string s : {"s-a", "s-b"}) {
        api_->correlation->evaluate(s, event_of(EventKind::NetworkConnect, 90, "python3", "203.0.113.7:4444", true,
                                                time::now()));
        api_->correlation->evaluate(s, event_of(EventKind::ProcessExec, 90, "python3", "/bin/sh", true, time::now()));
    }
    auto chains = get_json("/api/v1/attack-chains");
    ASSERT_GE(chains.size(), 2u);
    EXPECT_EQ(chains[0]["session_id"], "s-b");
    EXPECT_EQ(get_json("/api/v1/attack-chains?limit=1").size(), 1u);
    EXPECT_EQ(api_->get("/api/v1/attack-chains?limit=0").body, "[]");
    auto mine = get_json("/api/v1/attack-chains/s-a?limit=100000");
    ASSERT_GE(mine.size(), 1u);
    for (const auto& c : mine) EXPECT_EQ(c["session_id"], "s-a");
}

// --- tokens -------------------------------------------------------------------------------

TEST_F(MonitoringRoutes, EveryRouteTakesEitherTokenForReadsOnly) {
    add(EventKind::DnsQuery, 5, "curl", "api.openai.com", false);
    const char* routes[] = {
        "/api/v1/events", "/api/v1/threats", "/api/v1/intent-diffs", "/api/v1/traces", "/api/v1/traces/t-1",
        "/api/v1/nhi", "/api/v1/shadow-ai", "/api/v1/proxy/status", "/api/v1/containment/status",
        "/api/v1/baseline", "/api/v1/baseline/x", "/api/v1/attack-patterns", "/api/v1/attack-chains",
        "/api/v1/attack-chains/s-1", "/api/v1/correlated-threats", "/api/v1/observer/violations",
        "/api/v1/threat-intel/recent",
    };
    auto without_time = [](const HttpResponse& r) {
        if (!r.body.starts_with("{")) return r.body;
        auto v = body_of(r);
        v.erase("scan_time");
        return json::dump(v);
    };
    for (const char* route : routes) {
        auto none = http_request(api_->port, "GET", route);
        ASSERT_TRUE(none) << route;
        EXPECT_EQ(none->status, 401u) << route;
        auto full = api_->get(route);
        auto ro = api_->call("GET", route, {}, true, &api_->read_only);
        EXPECT_NE(full.status, 501u) << route;
        EXPECT_EQ(ro.status, full.status) << route;
        EXPECT_EQ(without_time(ro), without_time(full)) << route;
        auto post = api_->call("POST", route, "{}", true, &api_->read_only);
        EXPECT_EQ(post.status, 403u) << route;
        EXPECT_EQ(post.body, "This token is read-only; a full-scope token is required to modify policy") << route;
    }
}

}  // namespace
}  // namespace hv::test
