// The kernel-event loop in the real daemon: kernel messages through the test feed, children of
// this test that the feed calls "claude", the sessions read back over HTTP and the events from a
// socket subscriber.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "analyzer/provenance_graph.hpp"
#include "common/event.hpp"
#include "common/json.hpp"
#include "support/api_daemon.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/temp.hpp"

namespace {

using namespace hv;
namespace fs = std::filesystem;

std::string loop_file_line(const std::string& process, uint32_t pid, uint32_t type, const std::string& path,
                      int blocked = 0) {
    return R"({"process":")" + process + R"(","pid":)" + std::to_string(pid) + R"(,"event_type":)" +
           std::to_string(type) + R"(,"path":")" + path + R"(","uid":1000,"blocked":)" + std::to_string(blocked) +
           "}\n";
}

std::string loop_connect_line(const std::string& process, uint32_t pid, const std::string& ip, uint16_t port,
                         int blocked = 0) {
    return R"({"process":")" + process + R"(","pid":)" + std::to_string(pid) + R"(,"event_type":20,"dest_ip":")" + ip +
           R"(","dest_port":)" + std::to_string(port) + R"(,"uid":1000,"blocked":)" + std::to_string(blocked) + "}\n";
}

class EventWatcher {
public:
    explicit EventWatcher(const fs::path& socket) : client_(socket) {
        EXPECT_TRUE(client_.send("{\"type\":\"subscribe\"}\n"));
        EXPECT_EQ(client_.read_line(), "{\"type\":\"subscribed\"}\n");
    }
    // The payload of the next event line whose target is `target` (other lines are passed over).
    json::Value event_for(const std::string& target) {
        for (int i = 0; i < 200; ++i) {
            const std::string line = client_.read_line();
            if (line.empty()) break;
            auto v = json::Value::parse(line);
            if (v["type"] == "event" && v["payload"]["target"] == target) return v["payload"];
        }
        ADD_FAILURE() << "no event for " << target;
        return {};
    }

private:
    test::UnixClient client_;
};

std::string test_comm() {
    std::string c = test::read_file("/proc/self/comm");
    while (!c.empty() && (c.back() == '\n' || c.back() == ' ')) c.pop_back();
    return c;
}

// The child of `parent` in /proc, waiting for it to appear.
uint32_t child_pid_of(uint32_t parent) {
    for (int tries = 0; tries < 500; ++tries) {
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string status;
            try {
                status = test::read_file(e.path() / "status");
            } catch (...) {
                continue;
            }
            if (status.find("\nPPid:\t" + std::to_string(parent) + "\n") != std::string::npos)
                return static_cast<uint32_t>(std::stoul(name));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

test::ApiDaemon::Options with_real_proc() {
    test::ApiDaemon::Options o;
    o.real_proc = true;
    return o;
}

TEST(KernelLoopDaemon, NewAgentGetsAnAutoSessionOnceAndAgainAfterItEnded) {
    test::ApiDaemon daemon(with_real_proc());
    ASSERT_TRUE(daemon.start()) << daemon.log();
    EventWatcher sub(daemon.socket_path());
    test::Child agent({"sleep", "60"});
    const uint32_t p = agent.upid();
    const std::string id = "auto-claude-" + std::to_string(p);

    const std::string first = loop_file_line("claude", p, 1, "/tmp/f");
    EXPECT_EQ(daemon.feed("kernel-feed.sock", first + first + loop_file_line("claude", p, 1, "/tmp/marker")), "");
    EXPECT_TRUE(daemon.wait_log("Auto-created session for detected AI agent session_id=" + id)) << daemon.log();
    const auto ev = sub.event_for("/tmp/f");
    EXPECT_EQ(ev["kind"], "file_open");
    EXPECT_EQ(ev["process"], "claude");
    EXPECT_EQ(ev["pid"], p);
    EXPECT_EQ(ev["ppid"], static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(ev["parent_process"], test_comm());
    EXPECT_EQ(ev["allowed"], true);
    // The repeat in the same second is dropped: the next event is the marker.
    const auto marker = sub.event_for("/tmp/marker");
    const std::string a = ev["timestamp"].get<std::string>(), b = marker["timestamp"].get<std::string>();
    if (a.substr(0, 19) == b.substr(0, 19)) {
        auto events = daemon.call("GET", "/api/v1/sessions/" + id + "/events");
        EXPECT_EQ(json::Value::parse(events.body)["events"].size(), 2u) << events.body;
    }

    auto got = daemon.call("GET", "/api/v1/sessions/" + id);
    ASSERT_EQ(got.status, 200u) << got.body;
    EXPECT_NE(got.body.find(R"("state":"ACTIVE")"), std::string::npos) << got.body;
    EXPECT_NE(got.body.find(R"("actor":"claude")"), std::string::npos) << got.body;
    EXPECT_NE(got.body.find(R"("pids":[)" + std::to_string(p) + "]"), std::string::npos) << got.body;

    // Unknown record type 41: a file_open; type 31 killed by the kernel: dlp_pii, denied.
    EXPECT_EQ(daemon.feed("kernel-feed.sock", loop_file_line("claude", p, 41, "/tmp/t41") +
                                                   loop_file_line("claude", p, 31, "email", 1)),
              "");
    EXPECT_TRUE(daemon.wait_log("Unknown eBPF event type event_type=41")) << daemon.log();
    EXPECT_EQ(sub.event_for("/tmp/t41")["kind"], "file_open");
    const auto pii = sub.event_for("email");
    EXPECT_EQ(pii["kind"], "dlp_pii");
    EXPECT_EQ(pii["allowed"], false);

    // Ended: the record stays with its end time, and the next event opens "-2".
    ASSERT_EQ(daemon.call("DELETE", "/api/v1/sessions/" + id).status, 200u);
    EXPECT_EQ(daemon.feed("kernel-feed.sock", loop_file_line("claude", p, 2, "/tmp/after")), "");
    EXPECT_TRUE(daemon.wait_log("Auto-created session for detected AI agent session_id=" + id + "-2")) << daemon.log();
    auto old = json::Value::parse(daemon.call("GET", "/api/v1/sessions/" + id).body);
    EXPECT_EQ(old["state"], "TERMINATED");
    EXPECT_TRUE(old["end_time"].is_string()) << old.dump();
    auto next = json::Value::parse(daemon.call("GET", "/api/v1/sessions/" + id + "-2").body);
    EXPECT_EQ(next["state"], "ACTIVE");
    EXPECT_EQ(next["pids"], json::Value::array({p}));
}

TEST(KernelLoopDaemon, GrandchildJoinsByAncestryAndFirstConnectIsMarked) {
    test::ApiDaemon daemon(with_real_proc());
    ASSERT_TRUE(daemon.start()) << daemon.log();
    EventWatcher sub(daemon.socket_path());
    // P runs a shell that runs sleep: the sleep is P's grandchild.
    test::Child agent({"sh", "-c", "sh -c 'sleep 60; :'; :"});
    const uint32_t p = agent.upid();
    const uint32_t middle = child_pid_of(p);
    ASSERT_NE(middle, 0u);
    const uint32_t grandchild = child_pid_of(middle);
    ASSERT_NE(grandchild, 0u);
    test::Child q_proc({"sleep", "60"});
    test::Child r_proc({"sleep", "60"});
    const uint32_t q = q_proc.upid(), r = r_proc.upid();

    test::Child other({"sleep", "60"});
    const std::string p_id = "auto-claude-" + std::to_string(p);

    // Two live sessions, so the only-live rule does not apply; "sleep" matches neither actor.
    EXPECT_EQ(daemon.feed("kernel-feed.sock", loop_file_line("claude", p, 1, "/tmp/p") +
                                                   loop_file_line("codex", other.upid(), 1, "/tmp/o") +
                                                   loop_file_line("sleep", grandchild, 1, "/tmp/g")),
              "");
    EXPECT_EQ(sub.event_for("/tmp/g")["pid"], grandchild);
    auto s = json::Value::parse(daemon.call("GET", "/api/v1/sessions/" + p_id).body);
    EXPECT_EQ(s["pids"], json::Value::array({p, grandchild})) << s.dump();
    EXPECT_TRUE(daemon.wait_log("Auto-created session for detected AI agent session_id=auto-codex-" +
                                std::to_string(other.upid())));

    // A new claude process: its first connect is not yet an agent root's.
    EXPECT_EQ(daemon.feed("kernel-feed.sock", loop_connect_line("claude", q, "203.0.113.7", 443) +
                                                   loop_connect_line("claude", r, "203.0.113.7", 443, 1)),
              "");
    const auto qe = sub.event_for("203.0.113.7:443");
    EXPECT_EQ(qe["pid"], q);
    EXPECT_EQ(qe["reason"], "Network Low mode: PID " + std::to_string(q) + " not authorized for '203.0.113.7:443'");
    EXPECT_EQ(qe["allowed"], true);
    EXPECT_TRUE(daemon.wait_log("Network policy would-block (observe-only)")) << daemon.log();
    const auto re = sub.event_for("203.0.113.7:443");
    EXPECT_EQ(re["pid"], r);
    EXPECT_EQ(re["allowed"], false);
    EXPECT_TRUE(re["reason"].is_null()) << re.dump();
}

// File records carry the file's path: the observer, the session's profile and the provenance
// graph all judge the path the kernel named.
TEST(KernelLoopDaemon, KernelFilePathsReachTheAnalyzers) {
    test::ApiDaemon daemon(with_real_proc());
    ASSERT_TRUE(daemon.start()) << daemon.log();
    test::Child agent({"sleep", "60"});
    const uint32_t p = agent.upid();
    // A chatgpt session holds the research profile; a posted event gives it the pid.
    auto created = daemon.call("POST", "/api/v1/sessions", R"({"actor":"u","agent_type":"chatgpt"})");
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string id = json::Value::parse(created.body)["id"].get<std::string>();
    ASSERT_EQ(daemon.call("POST", "/api/v1/sessions/" + id + "/events",
                          R"({"kind":"file_open","pid":)" + std::to_string(p) +
                              R"(,"process":"chatgpt","target":"/start","allowed":true})")
                  .status,
              201u);

    EXPECT_EQ(daemon.feed("kernel-feed.sock", loop_file_line("chatgpt", p, 1, "/home/u/.ssh/id_rsa") +
                                                   loop_file_line("chatgpt", p, 5, "/tmp/r.txt") +
                                                   loop_file_line("chatgpt", p, 5, "/home/u/notes.md")),
              "");
    // The last write outside the profile's scopes is a violation; once it is listed, so are the
    // ones before it.
    json::Value violations;
    auto listed = [&](const std::string& target) {
        for (const auto& v : violations)
            if (v["target"] == target) return v;
        return json::Value();
    };
    for (int i = 0; i < 400 && listed("/home/u/notes.md").is_null(); ++i) {
        violations = json::Value::parse(daemon.call("GET", "/api/v1/observer/violations").body);
        if (listed("/home/u/notes.md").is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto notes = listed("/home/u/notes.md");
    ASSERT_FALSE(notes.is_null()) << violations.dump();
    EXPECT_EQ(notes["activity_class"], "file_write");
    EXPECT_EQ(notes["rule_description"], "Write only to reports/downloads/tmp");
    const auto key = listed("/home/u/.ssh/id_rsa");
    ASSERT_FALSE(key.is_null()) << violations.dump();
    EXPECT_EQ(key["activity_class"], "credential_access");
    EXPECT_EQ(key["action_taken"], "blocked");
    EXPECT_TRUE(listed("/tmp/r.txt").is_null()) << "the research profile lets writes to /tmp/** pass";

    // The stored event, in the graph, accesses an ssh key.
    auto stored = json::Value::parse(daemon.call("GET", "/api/v1/sessions/" + id + "/events").body)["events"];
    std::vector<SecurityEvent> events;
    for (const auto& e : stored)
        if (e["target"] == "/home/u/.ssh/id_rsa") {
            auto event = SecurityEvent::from_json(e.dump());
            ASSERT_TRUE(event) << e.dump();
            events.push_back(std::move(*event));
        }
    ASSERT_EQ(events.size(), 1u) << stored.dump();
    const auto graph = analyzer::ProvenanceGraph::from_events(events, 16);
    bool ssh_key = false;
    for (const auto& edge : graph.edges()) ssh_key |= edge.to == "cred:ssh_key";
    EXPECT_TRUE(ssh_key) << graph.to_prompt_context();
}

}  // namespace
