// The desktop's reading of daemon events and the get_events / get_threats commands.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/time.hpp"
#include "daemon/events.hpp"
#include "daemon_host.hpp"
#include "support/daemon_test.hpp"
#include "support/stub_server.hpp"

namespace {

using hv::app::daemon::read_event;
using hv::app::daemon::read_event_list;
using hv::app::test::DaemonHost;
using hv::json::Value;
using hv::test::StubReply;
using hv::test::StubServer;

std::string event_json(const std::string& id, const std::string& kind, bool allowed, const std::string& tail = "",
                       const std::string& pid = "7") {
    return R"({"id":")" + id + R"(","kind":")" + kind + R"(","pid":)" + pid +
           R"(,"uid":1000,"process":"claude","target":"/t/)" + id + R"(","allowed":)" + (allowed ? "true" : "false") +
           R"(,"reason":null,"timestamp":"2026-01-02T03:04:05Z")" + tail + "}";
}

TEST(EventReader, StrictRules) {
    struct Case {
        std::string text;
        bool readable;
    } cases[] = {
        {event_json("a", "file_write", true), true},
        {event_json("a", "attack_chain", false), true},
        {event_json("a", "skill_git_repo_drop", true), true},
        {event_json("a", "file_write", true, R"(,"future_member":{"x":[1]})"), true},
        {event_json("a", "file_write", true, R"(,"ppid":null,"parent_process":null,"llm_context":null)"), true},
        {event_json("a", "no_such_kind", true), false},
        {event_json("a", "file_write", true, R"(,"pid":8)"), false},  // duplicate
        {event_json("a", "file_write", true, "", "1.5"), false},
        {event_json("a", "file_write", true, "", "1e3"), false},
        {event_json("a", "file_write", true, "", "-1"), false},
        {event_json("a", "file_write", true, "", "-0"), false},
        {event_json("a", "file_write", true, "", "4294967296"), false},
        {event_json("a", "file_write", true, "", "4294967295"), true},
        {event_json("a", "file_write", true, "", "\"7\""), false},
        {event_json("a", "file_write", true, R"(,"ppid":1.0)"), false},
        {R"({"id":"a","kind":"file_write","pid":7,"process":"p","target":"t","allowed":true,"timestamp":"x"})", false},
        {R"({"id":"a","kind":"file_write","pid":7,"uid":0,"process":"p","target":"t","allowed":1,"timestamp":"x"})", false},
        {R"(["a","file_write",7,0,"p","t",true,null,"x",null,null,null])", true},
        {R"(["a","file_write",7,0,"p","t",true,null,"x",null,null])", false},
        {event_json("a", "file_write", true) + " x", false},
        {event_json("a", "file_write", true) + "  \n", true},
    };
    for (const auto& c : cases) EXPECT_EQ(read_event(c.text).has_value(), c.readable) << c.text;
}

TEST(EventReader, ListsKeepReadableElementsInOrder) {
    std::string body = "[" + event_json("1", "process_exec", true) + "," + event_json("2", "file_write", true, R"(,"pid":1)") +
                       "," + R"({"nested":)" + std::string(200, '[') + std::string(200, ']') + "}," +
                       event_json("3", "tamper_ptrace", false) + "," + R"(["4","dns_query",1,2,"p","t",true,"r","x",3,"pp",{"b":1,"a":2}])" + "]";
    auto list = read_event_list(body);
    ASSERT_EQ(list.size(), 0u) << "nesting past the limit makes the reply unreadable";
    body = "[" + event_json("1", "process_exec", true) + "," + event_json("2", "file_write", true, R"(,"pid":1)") + "," +
           event_json("3", "tamper_ptrace", false) + "," +
           R"(["4","dns_query",1,2,"p","t",true,"r","x",3,"pp",{"b":1,"a":2}])" + "," + R"("text",5,null)" + "]";
    list = read_event_list(body);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "1");
    EXPECT_EQ(list[1].id, "3");
    EXPECT_EQ(list[2].id, "4");
    auto ev = hv::json::to_string(hv::app::daemon::to_ui_event(list[2]));
    EXPECT_EQ(ev, R"({"id":"4","type":"dns_query","skill_name":"p","target":"t","allowed":true,"timestamp":"x","reason":"r","ppid":3,"parent_process":"pp","llm_context":{"a":2,"b":1}})");
    EXPECT_EQ(hv::json::to_string(hv::app::daemon::to_ui_threat(list[2])),
              R"({"id":"4","skill_name":"p","file_path":"t","threat_level":"medium","findings":["r"],"detected_at":"x","resolved":true})");
    EXPECT_TRUE(read_event_list(R"({"not":"a list"})").empty());
    EXPECT_TRUE(read_event_list("[1,2").empty());
    EXPECT_TRUE(read_event_list("").empty());
}

TEST(EventReader, ThreatLevels) {
    using hv::EventKind;
    const std::pair<std::string, std::string> levels[] = {
        {"file_delete", "high"}, {"process_exec", "high"}, {"network_connect", "high"}, {"dlp_pii", "high"},
        {"tamper_ptrace", "high"}, {"tamper_signal", "high"}, {"tamper_mount", "high"}, {"tamper_umount", "high"},
        {"contained_exec_blocked", "high"}, {"contained_file_blocked", "high"}, {"prompt_injection", "high"},
        {"mprotect_wx", "high"}, {"attack_chain", "high"}, {"file_write", "medium"}, {"network_send", "medium"},
        {"dns_query", "medium"}, {"offensive_prompt", "medium"}, {"skill_file_change", "medium"},
        {"skill_git_repo_drop", "medium"}, {"file_open", "low"}, {"llm_request", "low"}, {"proxy_detection", "low"},
    };
    for (const auto& [kind, level] : levels) {
        auto e = read_event(event_json("x", kind, true));
        ASSERT_TRUE(e) << kind;
        EXPECT_EQ(hv::app::daemon::threat_level(e->kind), level) << kind;
    }
}

StubReply list_reply(std::string body) {
    StubReply r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

TEST(EventCommands, RequestsAndConversionAgainstAStub) {
    StubServer stub;
    const std::string list = "[" + event_json("e1", "process_exec", true) + "," +
                             event_json("e2", "llm_request", true, R"(,"uid":1)") + "," +  // duplicate uid
                             event_json("e3", "network_send", true) + "," + event_json("e4", "llm_request", false) + "," +
                             event_json("e5", "attack_chain", false) + "," + event_json("e6", "prompt_injection", true) +
                             "," + R"({"id":"e7","kind":"file_write","pid":7,"uid":1000,"process":"claude","target":"/t/e7","allowed":true,"reason":"r","timestamp":"2026-01-02T03:04:05Z"})" + "]";
    stub.on("GET", "/api/v1/events", list_reply(list));
    DaemonHost host({stub.port(), "t"});

    Value events = host.call("get_events", R"({"limit":200,"kind":"process_exec,file_write"})");
    ASSERT_TRUE(events["ok"].is_array()) << events.dump();
    host.call("get_events");
    host.call("get_events", R"({"kind":""})");
    Value threats = host.call("get_threats");
    auto reqs = stub.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].target, "/api/v1/events?limit=200&kind=process_exec,file_write");
    EXPECT_EQ(reqs[1].target, "/api/v1/events?limit=100");
    EXPECT_EQ(reqs[2].target, "/api/v1/events?limit=100");
    EXPECT_EQ(reqs[3].target, "/api/v1/events?limit=50");

    std::vector<std::string> ids;
    for (const auto& e : events["ok"]) ids.push_back(e["id"].get<std::string>());
    EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e3", "e4", "e5", "e6", "e7"}));
    EXPECT_EQ(hv::json::dump(events["ok"][0]),
              R"({"id":"e1","type":"process_exec","skill_name":"claude","target":"/t/e1","allowed":true,"timestamp":"2026-01-02T03:04:05Z","reason":null})");

    // Denied events, the four watched kinds, and every "high" kind whatever the daemon decided.
    ids.clear();
    for (const auto& t : threats["ok"]) ids.push_back(t["id"].get<std::string>());
    EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e4", "e5", "e6", "e7"}));
    EXPECT_EQ(hv::json::dump(threats["ok"][2]),
              R"({"id":"e5","skill_name":"claude","file_path":"/t/e5","threat_level":"high","findings":[],"detected_at":"2026-01-02T03:04:05Z","resolved":false})");
    EXPECT_EQ(threats["ok"][1]["threat_level"], "low");
    EXPECT_EQ(threats["ok"][4]["findings"], Value::parse(R"(["r"])"));
}

TEST(EventCommands, FailuresGiveEmptyLists) {
    StubServer stub;
    StubReply err;
    err.status = 500;
    err.body = R"({"error":"timeline unavailable"})";
    stub.on("GET", "/api/v1/events", err);
    {
        DaemonHost host({stub.port(), "t"});
        EXPECT_EQ(hv::json::dump(host.call("get_events")["ok"]), "[]");
        EXPECT_EQ(hv::json::dump(host.call("get_threats")["ok"]), "[]");
        // A kind that would make the path unsafe is never sent.
        EXPECT_EQ(hv::json::dump(host.call("get_events", R"({"kind":"a b#c"})")["ok"]), "[]");
    }
    EXPECT_EQ(stub.request_count(), 2u);
    // 1,000 elements of the wrong types, then a 100,000-deep document: nothing, quickly.
    std::string wrong = "[";
    for (int i = 0; i < 1000; ++i) wrong += std::string(i ? "," : "") + R"({"id":5,"kind":true,"pid":"x"})";
    wrong += "]";
    stub.on("GET", "/api/v1/events", list_reply(wrong));
    DaemonHost host({stub.port(), "t"});
    EXPECT_EQ(hv::json::dump(host.call("get_events")["ok"]), "[]");
    stub.on("GET", "/api/v1/events", list_reply(std::string(100000, '[') + std::string(100000, ']')));
    EXPECT_EQ(hv::json::dump(host.call("get_events")["ok"]), "[]");
}

TEST(EventCommands, RealDaemonEventsAndThreats) {
    if (!std::filesystem::exists(hv::test::daemon_binary())) GTEST_SKIP() << "halvorin-daemon is not built";
    hv::test::ApiDaemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log();
    // Each event its own instant: the timeline keeps one event per process and time.
    const auto start = hv::time::now();
    int n = 0;
    std::string chain_time;
    auto line = [&](const std::string& id, const std::string& kind, bool allowed) {
        const std::string at = hv::time::format_z(start + std::chrono::milliseconds(++n));
        if (id == "c1") chain_time = at;
        return R"({"id":")" + id + R"(","kind":")" + kind + R"(","pid":42,"uid":1000,"process":"agent","target":"/w/)" + id +
               R"(","allowed":)" + (allowed ? "true" : "false") + R"(,"reason":null,"timestamp":")" + at + "\"}\n";
    };
    std::string lines = line("p1", "process_exec", true);
    lines += line("w1", "file_write", true);
    lines += line("d1", "dns_query", true);
    lines += line("c1", "attack_chain", false);
    lines += line("w2", "file_write", false);
    ASSERT_EQ(daemon.feed("proxy-feed.sock", lines), "");
    DaemonHost host({daemon.port(), daemon.token()});
    // The feed is asynchronous: wait for the last line to be listed.
    Value events;
    for (int i = 0; i < 200; ++i) {
        events = host.call("get_events", R"({"limit":200,"kind":"process_exec,file_write"})")["ok"];
        if (events.is_array() && events.size() >= 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<std::string> ids;
    for (const auto& e : events) ids.push_back(e["id"].get<std::string>());
    // The daemon lists newest first.
    EXPECT_EQ(ids, (std::vector<std::string>{"w2", "w1", "p1"})) << events.dump();

    Value all = host.call("get_events", R"({"limit":200})")["ok"];
    bool chain_listed = false;
    for (const auto& e : all)
        if (e["id"] == "c1") chain_listed = e["type"] == "attack_chain" && e["allowed"] == false;
    EXPECT_TRUE(chain_listed) << all.dump();
    Value threats = host.call("get_threats")["ok"];
    Value chain;
    for (const auto& t : threats)
        if (t["id"] == "c1") chain = t;
    EXPECT_EQ(hv::json::dump(chain), R"({"id":"c1","skill_name":"agent","file_path":"/w/c1","threat_level":"high","findings":[],"detected_at":")" + chain_time + R"(","resolved":false})")
        << threats.dump();
}

// Hooks that post 1.9 MB prompts (or a Stop hook with a long reply) leave a page of events the
// desktop can read: every text is stored cut, so get_events lists them, and a blocked event posted
// among them, instead of an empty list.
TEST(EventCommands, LargeHookTextsLeaveTheEventsReadable) {
    if (!std::filesystem::exists(hv::test::daemon_binary())) GTEST_SKIP() << "halvorin-daemon is not built";
    hv::test::ApiDaemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log();
    auto created = daemon.call("POST", "/api/v1/sessions", R"({"actor":"alice"})");
    ASSERT_EQ(created.status, 201u);
    const std::string id = hv::json::Value::parse(created.body)["id"];
    ASSERT_EQ(daemon.call("POST", "/api/v1/sessions/" + id + "/events",
                          R"({"process":"cat","target":"/home/u/.ssh/id_rsa","allowed":false})")
                  .status,
              201u);
    const std::string prompt(1900000, 'p');
    for (int i = 0; i < 40; ++i) {
        hv::json::Value post = hv::json::Value::object();
        post["hook_event_name"] = i % 2 ? "UserPromptSubmit" : "Stop";
        post["session_id"] = "s" + std::to_string(i);
        post["agent_type"] = "claude";
        post[i % 2 ? "prompt" : "last_assistant_message"] = prompt;
        ASSERT_EQ(daemon.call("POST", "/api/v1/hook-event", hv::json::dump(post)).status, 200u);
    }
    DaemonHost host({daemon.port(), daemon.token()});
    Value events = host.call("get_events")["ok"];
    ASSERT_TRUE(events.is_array());
    size_t hooks = 0;
    bool blocked = false;
    for (const auto& e : events) {
        if (e["id"].get<std::string>().rfind("hook-", 0) == 0) ++hooks;
        if (e["target"] == "/home/u/.ssh/id_rsa" && e["allowed"] == false) blocked = true;
    }
    EXPECT_EQ(hooks, 40u) << events.size();
    EXPECT_TRUE(blocked);
    EXPECT_LT(events.dump().size(), size_t{8} << 20);
}

}  // namespace
