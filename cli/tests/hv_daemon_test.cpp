// The real `hv` binary against the real daemon (its token found through HOME), against the stub
// where a reply shape is needed that the daemon does not send, and in a terminal under tmux for
// the live stream.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/json.hpp"
#include "hv_env.hpp"
#include "support/api_daemon.hpp"
#include "support/canned_peer.hpp"
#include "support/process.hpp"
#include "support/stub_server.hpp"
#include "support/temp.hpp"

namespace hv::test {
namespace {

std::string create_session(const ApiDaemon& d) {
    auto r = d.call("POST", "/api/v1/sessions", R"({"actor":"claude","agent_type":"claude"})");
    EXPECT_EQ(r.status, 201u) << r.body;
    auto v = json::parse(r.body);
    if (!v || !v->contains("id")) return {};
    return (*v)["id"].get<std::string>();
}

std::string kernel_line(const ApiDaemon& d) {
    auto status = json::parse(d.call("GET", "/api/v1/status").body);
    const bool ebpf = status && status->value("ebpf_active", false);
    return ebpf ? "  Kernel driver:     \x1b[32mactive (eBPF)\x1b[0m\n"
                : "  Kernel driver:     \x1b[33mnot active \u2014 reboot may be required\x1b[0m\n";
}

class HvAgainstDaemon : public SuiteDaemon<HvAgainstDaemon> {};

// True when the daemon serves the route (a route still missing answers 501).
bool route_served(const ApiDaemon& d, std::string_view method, std::string_view path, std::string_view body = {}) {
    return d.call(method, path, body).status != 501;
}

TEST_F(HvAgainstDaemon, StatusWithTheDaemonsToken) {
    const ApiDaemon& d = *daemon_;
    ASSERT_FALSE(create_session(d).empty());
    auto status = hv_on(d, d.home(), {"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "Halvorin Security daemon  v0.1.0\n" + kernel_line(d) +
                              "  Active sessions:   1\n"
                              "  Threats blocked:   0  (since daemon start)\n");
    EXPECT_EQ(status.err, "");
}

TEST_F(HvAgainstDaemon, WithoutATokenStatusFallsBackAndThreatsFails) {
    const ApiDaemon& d = *daemon_;
    // An empty HOME: registration meets 409, and status falls back to the socket quietly.
    TempDir empty("hv-empty-home");
    auto fallback = hv_on(d, empty.path(), {"status"});
    EXPECT_EQ(fallback.status, 0) << fallback.err;
    EXPECT_EQ(fallback.out, "{\n  \"status\": \"running\"\n}\n");
    EXPECT_EQ(fallback.err, "");
    EXPECT_FALSE(fs::exists(empty.path() / ".config/halvorin/api-token"));

    auto threats = hv_on(d, empty.path(), {"threats"});
    EXPECT_EQ(threats.status, 1);
    EXPECT_EQ(threats.out, "");
    EXPECT_EQ(threats.err,
              "Error: Daemon HTTP API is already activated by another client (likely the desktop app) whose token "
              "the CLI doesn't have. Set HV_API_TOKEN=<token> to use it.\n");

    // With the daemon's token the same command reads its threat list.
    auto listed = hv_on(d, d.home(), {"threats"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(listed.out == "No threats in last 24h.\n" || listed.out.find(" threats in last 24h:\n\n") != std::string::npos)
        << listed.out;
}

TEST_F(HvAgainstDaemon, EventsListsPostedEventsAndSessionEventsShowsThem) {
    const ApiDaemon& d = *daemon_;
    const std::string id = create_session(d);
    ASSERT_FALSE(id.empty());
    for (const char* body : {R"({"process":"vi","target":"/srv/hv-cli/notes.txt","allowed":true,"kind":"file_write"})",
                             R"({"process":"rm","target":"/srv/hv-cli/b","allowed":false,"kind":"file_delete"})",
                             R"({"process":"curl","target":"10.0.0.1:443","allowed":true,"kind":"network_connect"})"}) {
        auto r = d.call("POST", "/api/v1/sessions/" + id + "/events", body);
        ASSERT_EQ(r.status, 201u) << r.body;
    }
    // The three events as the daemon keeps them, newest first or not: their lines in its order.
    auto reply = json::parse(d.ask("{\"type\":\"get_events\",\"limit\":3}\n"));
    ASSERT_TRUE(reply) << reply.error().to_string();
    const auto& payload = (*reply)["payload"];
    ASSERT_EQ(payload.size(), 3u);
    std::string rule;
    for (int i = 0; i < 100; ++i) rule += "\u2500";
    std::string expected = "TIME                       VERDICT KIND                   PROCESS[PID]             TARGET\n" + rule + "\n";
    for (const auto& e : payload) {
        const std::string kind = e["kind"].get<std::string>();
        const bool allowed = e["allowed"].get<bool>();
        expected += e["timestamp"].get<std::string>() + "  " +
                    (allowed ? "\x1b[32mALLOW\x1b[0m" : "\x1b[31mBLOCK\x1b[0m") + "  " + kind +
                    std::string(20 - kind.size(), ' ') + "  " + e["process"].get<std::string>() + "[0]  \u2192  " +
                    e["target"].get<std::string>() + (allowed ? "" : " (Halvorin Security policy)") + "\n";
    }
    expected += "\n3 events shown.\n";
    auto events = hv_on(d, d.home(), {"events", "--limit", "3"});
    EXPECT_EQ(events.status, 0) << events.err;
    EXPECT_EQ(events.out, expected);

    // The title carries the daemon's own count; the table lists the session's events.
    auto counted = json::parse(d.call("GET", "/api/v1/sessions/" + id + "/events").body);
    ASSERT_TRUE(counted);
    const std::string count = std::to_string(counted->value("event_count", 0));
    auto session = hv_on(d, d.home(), {"session-events", id});
    EXPECT_EQ(session.status, 0) << session.err;
    EXPECT_TRUE(session.out.starts_with("Session " + id + " \u2014 " + count + " kernel event(s)\n\nTIME ")) << session.out;
    EXPECT_NE(session.out.find("rm[0]  \u2192  /srv/hv-cli/b (Halvorin Security policy)\n"), std::string::npos)
        << session.out;

    auto unknown = hv_on(d, d.home(), {"session-events", "no-such-session"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(unknown.err.starts_with("Error: Daemon API http://127.0.0.1:" + std::to_string(d.port()) +
                                        "/api/v1/sessions/no-such-session/events returned HTTP 404: "))
        << unknown.err;
}

// A target an agent chose, with terminal control sequences in it, is shown escaped.
TEST_F(HvAgainstDaemon, AgentTextsReachTheTerminalEscaped) {
    const ApiDaemon& d = *daemon_;
    const std::string id = create_session(d);
    ASSERT_FALSE(id.empty());
    auto posted = d.call("POST", "/api/v1/sessions/" + id + "/events",
                         R"({"process":"sh","target":"/srv/a\u001b]0;owned\u0007\u009b2Jb","allowed":true,"kind":"file_write"})");
    ASSERT_EQ(posted.status, 201u) << posted.body;
    auto r = hv_on(d, d.home(), {"session-events", id});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("sh[0]  \u2192  /srv/a\\u{1b}]0;owned\\u{7}\\u{9b}2Jb\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\x1b]"), std::string::npos);
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos);
}

// An override in a target cannot make `hv events` show one name as another: it prints as an
// escape, and so do the line separators.
TEST_F(HvAgainstDaemon, EventsShowBidirectionalMarksEscaped) {
    const ApiDaemon& d = *daemon_;
    const std::string id = create_session(d);
    ASSERT_FALSE(id.empty());
    auto posted = d.call("POST", "/api/v1/sessions/" + id + "/events",
                         R"({"process":"cp","target":"/home/u/Downloads/evil\u202egnp.exe\u2028x","allowed":false,"kind":"file_write"})");
    ASSERT_EQ(posted.status, 201u) << posted.body;
    auto r = hv_on(d, d.home(), {"events", "--limit", "500"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("/home/u/Downloads/evil\\u{202e}gnp.exe\\u{2028}x"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\u202e"), std::string::npos);
    EXPECT_EQ(r.out.find("\u2028"), std::string::npos);
}

TEST_F(HvAgainstDaemon, InventoriesPrintTheirLayouts) {
    const ApiDaemon& d = *daemon_;
    auto shadow = hv_on(d, d.home(), {"shadow-ai"});
    EXPECT_EQ(shadow.status, 0) << shadow.err;
    EXPECT_TRUE(shadow.out.starts_with("Shadow AI Scan \u2014 monitoring ")) << shadow.out;
    auto nhi = hv_on(d, d.home(), {"nhi"});
    EXPECT_EQ(nhi.status, 0) << nhi.err;
    auto diffs = hv_on(d, d.home(), {"diffs"});
    EXPECT_EQ(diffs.status, 0) << diffs.err;
    if (route_served(d, "POST", "/api/v1/skill-scan/auto", "{}")) {
        auto scan = hv_on(d, d.home(), {"scan", "skills"});
        EXPECT_EQ(scan.status, 0) << scan.err;
        EXPECT_TRUE(scan.out.starts_with("Scanning AI agent skill surfaces\u2026\n")) << scan.out;
    }
}

// The same reply sent with a Content-Length and chunked prints the same.
TEST(HvAgainstStub, ChunkedReplyPrintsLikeItsContentLengthTwin) {
    TempDir home("hv-stub-home");
    const std::string body =
        R"({"session_id":"s","event_count":1,"events":[{"id":"1","kind":"file_write","pid":3,"uid":0,"process":"vi","target":"/x","allowed":false,"reason":"no","timestamp":"ts"}]})";
    std::string outputs[2];
    for (int chunked = 0; chunked < 2; ++chunked) {
        StubServer stub;
        stub.on("POST", "/api/v1/auth/register", StubReply{.status = 201});
        StubReply reply{.status = 200};
        if (chunked) {
            reply.chunks = {body.substr(0, 7), body.substr(7, 50), body.substr(57)};
        } else {
            reply.body = body;
        }
        stub.on("GET", "/api/v1/sessions/s/events", reply);
        auto r = run_program({hv_binary().string(), "--socket", (home.path() / "none").string(), "--api", stub.url(""),
                              "session-events", "s"},
                             hv_env(home.path()));
        EXPECT_EQ(r.status, 0) << r.err;
        outputs[chunked] = r.out;
        if (chunked) EXPECT_EQ(stub.requests().back().head.find("Transfer-Encoding"), std::string::npos);
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_NE(outputs[1].find("vi[3]  \u2192  /x (no)\n"), std::string::npos) << outputs[1];
}

// The status layout from a reply of the daemon's shape.
TEST(HvAgainstStub, StatusLayout) {
    TempDir home("hv-stub-home");
    StubServer stub;
    stub.on("POST", "/api/v1/auth/register", StubReply{.status = 201});
    stub.on("GET", "/api/v1/status",
            StubReply{.status = 200,
                      .body = R"({"connected":true,"version":"0.1.0","threats_blocked":4,"events_total":10,"active_sessions":1,"waiting_approval":0,"ebpf_active":false,"kernel_monitoring":"inactive","enforce_mode":true,"db_size_bytes":4096})"});
    auto r = run_program({hv_binary().string(), "--socket", (home.path() / "none").string(), "--api", stub.url(""), "status"},
                         hv_env(home.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Halvorin Security daemon  v0.1.0\n"
              "  Kernel driver:     \x1b[33mnot active \u2014 reboot may be required\x1b[0m\n"
              "  Active sessions:   1\n"
              "  Threats blocked:   4  (since daemon start)\n");
    // Neither the API nor the socket: the socket's error.
    stub.stop();
    auto down = run_program({hv_binary().string(), "--socket", (home.path() / "none").string(), "--api", stub.url(""), "status"},
                            hv_env(home.path()));
    EXPECT_EQ(down.status, 1);
    EXPECT_EQ(down.err, "Error: Cannot connect to daemon at " + (home.path() / "none").string() +
                            "\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST(HvAgainstStub, ScanLinePrecedesTheRequest) {
    TempDir home("hv-stub-home");
    StubServer stub;
    stub.on("POST", "/api/v1/auth/register", StubReply{.status = 201});
    stub.on("POST", "/api/v1/skill-scan/auto", StubReply{.status = 500});
    auto r = run_program({hv_binary().string(), "--api", stub.url(""), "scan", "skills"}, hv_env(home.path()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Scanning AI agent skill surfaces\u2026\n");
    EXPECT_EQ(r.err, "Error: Daemon API " + stub.url("") + "/api/v1/skill-scan/auto returned HTTP 500: (empty response)\n");
    ASSERT_EQ(stub.request_count(), 2u);
    EXPECT_EQ(stub.requests()[1].body, "{}");
}

TEST(HvAgainstPeer, FollowPrintsEventsAndThreatsAndSkipsTheRest) {
    TempDir dir("hv-follow");
    CannedPeer peer(CannedPeer::Kind::Unix, dir.path() / "d.sock");
    const std::string event = R"({"kind":"llm_request","pid":5,"process":"claude","target":"api","allowed":true,"timestamp":"ts"})";
    peer.reply("{\"type\":\"subscribed\"}\n"
               "not json\n\n"
               "{\"type\":\"event\",\"payload\":" + event + "}\n"
               "{\"type\":\"skill_scan\",\"payload\":{}}\n"
               "{\"type\":\"event\"}\n"
               "{\"type\":\"threat\",\"payload\":{\"type\":\"exfil\",\"severity\":\"high\"}}\n"
               "\xff\xfe garbage\n"
               "[1,2]\n"
               "{\"type\":\"event\",\"payload\":" + event + "}");
    auto r = run_program({hv_binary().string(), "--socket", (dir.path() / "d.sock").string(), "events", "--follow"},
                         hv_env(dir.path()));
    EXPECT_EQ(r.status, 0);
    const std::string line = "ts  \x1b[32mALLOW\x1b[0m  llm_request           claude[5]  \u2192  api\n";
    EXPECT_EQ(r.out, line + "[THREAT] {\n  \"type\": \"exfil\",\n  \"severity\": \"high\"\n}\n" + line);
    EXPECT_EQ(r.err, "Subscribed to daemon event stream. Ctrl+C to stop.\n\n");
    EXPECT_EQ(peer.requests().at(0), "{\"type\":\"subscribe\"}\n");
}

// tmux runs `hv events --follow` in a terminal: each broadcast shows as it arrives, Ctrl-C ends it.
class Tmux {
public:
    explicit Tmux(const fs::path& dir) : socket_((dir / "tmux.sock").string()) {}
    ~Tmux() { run("kill-server"); }
    CommandResult run(const std::string& args) const { return run_command("tmux -S '" + socket_ + "' " + args + " 2>&1"); }
    std::string pane() const { return run("capture-pane -p -J -t hv").output; }
    bool wait_pane(const std::string& text) const {
        for (int i = 0; i < 500; ++i) {
            if (pane().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    std::string socket_;
};

TEST_F(HvAgainstDaemon, FollowInATerminalShowsBroadcastsAndEndsOnCtrlC) {
    if (run_command("command -v tmux >/dev/null").status != 0) GTEST_SKIP() << "tmux is not installed";
    const ApiDaemon& d = *daemon_;
    TempDir dir("hv-tmux");
    Tmux tmux(dir.path());
    const std::string cmd = hv_binary().string() + " --socket '" + d.socket_path().string() + "' events --follow";
    auto started = tmux.run("-f /dev/null new-session -d -s hv -x 220 -y 50 \"" + cmd + "\" \\; set-option -t hv remain-on-exit on");
    ASSERT_EQ(started.status, 0) << started.output;
    ASSERT_TRUE(tmux.wait_pane("Subscribed to daemon event stream. Ctrl+C to stop.")) << tmux.pane();

    for (int i = 1; i <= 2; ++i) {
        const std::string target = "tmux-target-" + std::to_string(i);
        const std::string e = R"({"id":"t)" + std::to_string(i) +
                              R"(","kind":"llm_request","pid":77,"uid":0,"process":"claude","target":")" + target +
                              R"(","allowed":true,"reason":null,"timestamp":"2026-01-01T00:00:00Z"})";
        EXPECT_EQ(d.feed("proxy-feed.sock", e + "\n"), "");
        ASSERT_TRUE(tmux.wait_pane("claude[77]  \u2192  " + target)) << tmux.pane();
    }
    tmux.run("send-keys -t hv C-c");
    bool dead = false;
    for (int i = 0; i < 500 && !dead; ++i) {
        dead = tmux.run("display-message -p -t hv '#{pane_dead}'").output.starts_with("1");
        if (!dead) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(dead) << tmux.pane();
}

TEST(HvFollow, AStoppedDaemonEndsTheStreamWithZero) {
    auto daemon = std::make_unique<ApiDaemon>();
    ASSERT_TRUE(daemon->start()) << daemon->log();
    TempDir dir("hv-follow-stop");
    const fs::path out_file = dir.path() / "out";
    int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    Child hv({hv_binary().string(), "--socket", daemon->socket_path().string(), "events", "--follow"}, out);
    ::close(out);
    // Wait until the subscription is in place: a broadcast then reaches the stream.
    const std::string e =
        R"({"id":"s1","kind":"llm_request","pid":8,"uid":0,"process":"gemini","target":"stop-target","allowed":true,"reason":null,"timestamp":"2026-01-01T00:00:00Z"})";
    bool seen = false;
    for (int i = 0; i < 250 && !seen; ++i) {
        EXPECT_EQ(daemon->feed("proxy-feed.sock", e + "\n"), "");
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        seen = read_file(out_file).find("gemini[8]  \u2192  stop-target") != std::string::npos;
    }
    ASSERT_TRUE(seen) << read_file(out_file);
    daemon.reset();
    auto status = hv.wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// 40 hook posts of 1.9 MB each (prompts and a Stop hook's long reply) leave `hv events` a reply
// it reads: the stored texts are cut, so it prints the events.
TEST(HvEvents, LargeHookTextsLeaveTheListingReadable) {
    if (!fs::exists(daemon_binary())) GTEST_SKIP() << "halvorin-daemon is not built";
    ApiDaemon d;
    ASSERT_TRUE(d.start()) << d.log();
    const std::string prompt(1900000, 'p');
    for (int i = 0; i < 40; ++i) {
        json::Value post = json::Value::object();
        post["hook_event_name"] = i % 2 ? "UserPromptSubmit" : "Stop";
        post["session_id"] = "s" + std::to_string(i);
        post["agent_type"] = "claude";
        post[i % 2 ? "prompt" : "last_assistant_message"] = prompt;
        ASSERT_EQ(d.call("POST", "/api/v1/hook-event", json::dump(post)).status, 200u);
    }
    auto r = hv_on(d, d.home(), {"events", "--limit", "40"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\n40 events shown.\n"), std::string::npos) << r.out.substr(0, 2000);
    EXPECT_NE(r.out.find("claude:hook"), std::string::npos);
}

}  // namespace
}  // namespace hv::test
