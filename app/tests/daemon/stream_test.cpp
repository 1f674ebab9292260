// The live event stream: what each line becomes, connection events, and the real daemon's
// broadcasts.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/time.hpp"
#include "daemon/stream.hpp"
#include "daemon_host.hpp"
#include "socket_peer.hpp"
#include "support/daemon_test.hpp"
#include "support/net.hpp"

namespace {

using hv::app::daemon::convert_stream_line;
using hv::app::test::DaemonHost;
using hv::app::test::SocketPeer;
using hv::json::Value;

const std::string kEvent =
    R"({"id":"s1","kind":"llm_request","pid":9,"uid":0,"process":"claude","target":"api.test:443","allowed":false,"reason":"r","timestamp":"2026-01-02T03:04:05Z","llm_context":{"usage":{"output_tokens":2,"input_tokens":1},"model":"m"}})";
const std::string kUiEvent =
    R"({"id":"s1","type":"llm_request","skill_name":"claude","target":"api.test:443","allowed":false,"timestamp":"2026-01-02T03:04:05Z","reason":"r","llm_context":{"model":"m","usage":{"input_tokens":1,"output_tokens":2}}})";

TEST(StreamLines, Conversion) {
    struct Case {
        std::string line;
        const char* payload;  // nullptr: dropped
        bool subscribed = false;
    } cases[] = {
        {kEvent, kUiEvent.c_str()},
        {R"({"type":"event","payload":)" + kEvent + "}", kUiEvent.c_str()},
        {R"({"payload":)" + kEvent + R"(,"type":"event"})", kUiEvent.c_str()},
        {R"({"type":"subscribed"})", R"({"type":"subscribed"})", true},
        {R"({"type":"threat","payload":{"type":"x","severity":"high"}})", R"({"payload":{"severity":"high","type":"x"},"type":"threat"})"},
        // A payload that is not a readable event goes on whole.
        {R"({"type":"event","payload":{"id":"x","kind":"nope"}})", R"({"payload":{"id":"x","kind":"nope"},"type":"event"})"},
        {"[1,2]", "[1,2]"},
        {"plain words", nullptr},
        {kEvent + " trailing", nullptr},
        {std::string(100000, '[') + std::string(100000, ']'), nullptr},
    };
    for (const auto& c : cases) {
        auto s = convert_stream_line(c.line);
        SCOPED_TRACE(c.line.substr(0, 200));
        EXPECT_EQ(s.payload.has_value(), c.payload != nullptr);
        if (s.payload && c.payload) EXPECT_EQ(*s.payload, c.payload);
        EXPECT_EQ(s.subscribed, c.subscribed);
    }
}

std::string event_text(const Value& e) { return e["event"].get<std::string>() + " " + hv::json::dump(e["payload"]); }

TEST(EventStream, NoDaemonGivesFalse) {
    const hv::test::ReservedPort no_daemon;
    DaemonHost host({no_daemon.port(), std::nullopt});
    EXPECT_EQ(hv::json::dump(host.call("start_event_stream")["ok"]), "null");
    auto e = host.next_event();
    ASSERT_TRUE(e);
    EXPECT_EQ(event_text(*e), "daemon-connected false");
}

TEST(EventStream, PeerLinesAndConnectionEvents) {
    std::atomic<int> scenario{0};
    std::string first_request;
    const hv::test::ReservedPort no_daemon;
    DaemonHost host({no_daemon.port(), std::nullopt});
    SocketPeer peer(host.socket_path(), [&](int fd) {
        if (scenario.load() == 0) {
            first_request = SocketPeer::read_line(fd);
            // A bare event, an empty line, a line of words, the acknowledgement, an event line, a
            // 10 MB line of words, then invalid UTF-8 ends the read (the line after it is lost).
            SocketPeer::write_all(fd, kEvent + "\n\r\nplain words\n{\"type\":\"subscribed\"}\r\n{\"type\":\"event\",\"payload\":" +
                                          kEvent + "}\n" + std::string(10 << 20, 'w') + "\n\"\xff\"\n[1]\n");
            scenario = 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // Later connections close at once.
    });
    ASSERT_TRUE(peer.listening());
    EXPECT_EQ(hv::json::dump(host.call("start_event_stream")["ok"]), "null");
    // A second start answers null and starts nothing.
    EXPECT_EQ(hv::json::dump(host.call("start_event_stream")["ok"]), "null");

    std::vector<std::string> got;
    for (int i = 0; i < 5; ++i) {
        auto e = host.next_event();
        ASSERT_TRUE(e) << "after " << got.size() << " events";
        got.push_back(event_text(*e));
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       "security-event " + kUiEvent,
                       "daemon-connected true",
                       "security-event {\"type\":\"subscribed\"}",
                       "security-event " + kUiEvent,
                       "daemon-connected false",
                   }));
    EXPECT_EQ(first_request, R"({"type":"subscribe"})");
    // 5 s later: one new connection that closes at once gives false only.
    auto again = host.next_event(std::chrono::seconds(8));
    ASSERT_TRUE(again);
    EXPECT_EQ(event_text(*again), "daemon-connected false");
    EXPECT_EQ(peer.connections(), 2);
}

// VmHWM of a process in kB (0 when unreadable).
long stream_host_peak_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// A daemon whose socket goes away and comes back every 100 ms; each connection it takes gets the
// acknowledgement, 1,000 numbered events and the start of a 10 MB line, then ends. After 6 s the
// socket stays (each connection still ends the same way), so the third attempt surely connects.
TEST(EventStream, FlappingDaemon) {
    constexpr int kPerConnection = 1000;
    const hv::test::ReservedPort no_daemon;
    DaemonHost host({no_daemon.port(), std::nullopt});
    std::atomic<int> next_id{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> steady{false};
    auto serve = [&](int fd) {
        if (SocketPeer::read_line(fd) != R"({"type":"subscribe"})") return;
        std::string lines = "{\"type\":\"subscribed\"}\n";
        for (int i = 0; i < kPerConnection; ++i) {
            const int id = next_id++;
            lines += R"({"id":"ev-)" + std::to_string(id) +
                     R"(","kind":"process_exec","pid":7,"uid":1000,"process":"claude","target":"/etc/hosts","allowed":true,"reason":null,"timestamp":"2026-01-02T03:04:05Z"})" "\n";
        }
        lines += R"({"id":"cut","kind":"process_exec","target":")" + std::string(10 << 20, 'x');
        SocketPeer::write_all(fd, lines);
    };
    std::thread flapper([&] {
        while (!stop) {
            {
                SocketPeer peer(host.socket_path(), serve);
                // Up for 100 ms; the first time until the first connection is served, so the
                // first attempt finds the socket.
                const auto up_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
                while (!stop && (steady || next_id == 0 || std::chrono::steady_clock::now() < up_until))
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!stop && !steady) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::thread steadier([&] {
        for (int i = 0; i < 60 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        steady = true;
    });

    for (int i = 0; i < 400 && !std::filesystem::exists(host.socket_path()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(hv::json::dump(host.call("start_event_stream")["ok"]), "null");
    // Three attempts (at 0, 5 and 10 s), each ending in one false.
    std::vector<std::vector<std::string>> attempts(1);
    while (attempts.size() <= 3) {
        auto e = host.next_event(std::chrono::seconds(8));
        if (!e) break;
        std::string text = event_text(*e);
        const bool end = text == "daemon-connected false";
        attempts.back().push_back(std::move(text));
        if (end) attempts.emplace_back();
    }
    attempts.pop_back();
    const long peak = stream_host_peak_kb(host.host_pid());
    // The host is still there and answers.
    EXPECT_EQ(hv::json::dump(host.call("start_event_stream")["ok"]), "null");
    stop = true;
    steadier.join();
    flapper.join();

    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_GT(attempts.front().size(), 1u) << "the first attempt found no socket";
    EXPECT_GT(attempts.back().size(), 1u) << "the attempt on the steady socket did not connect";
    int last_id = -1;
    for (size_t a = 0; a < attempts.size(); ++a) {
        const auto& got = attempts[a];
        SCOPED_TRACE("attempt " + std::to_string(a));
        if (got.size() == 1) continue;  // the socket was away, or the connection ended at once
        ASSERT_EQ(got.size(), size_t{kPerConnection} + 3);
        EXPECT_EQ(got[0], "daemon-connected true");
        EXPECT_EQ(got[1], "security-event {\"type\":\"subscribed\"}");
        // Every event once, in order, none lost at a reconnection; the cut line is dropped.
        for (int i = 0; i < kPerConnection; ++i) {
            const std::string& line = got[2 + i];
            const std::string prefix = "security-event {\"id\":\"ev-";
            ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
            const int id = std::stoi(line.substr(prefix.size()));
            if (i > 0) ASSERT_EQ(id, last_id + 1) << line;
            else ASSERT_GT(id, last_id) << line;
            last_id = id;
        }
    }
    // Each connection's 10 MB partial line is freed with it.
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 128 * 1024) << "bridge_host peaked at " << peak << " kB";
}

TEST(EventStream, RealDaemonBroadcasts) {
    if (!std::filesystem::exists(hv::test::daemon_binary())) GTEST_SKIP() << "halvorin-daemon is not built";
    auto daemon = std::make_unique<hv::test::ApiDaemon>();
    ASSERT_TRUE(daemon->start()) << daemon->log();
    DaemonHost host({daemon->port(), daemon->token()});
    std::filesystem::create_directories(host.socket_path().parent_path());
    std::filesystem::create_symlink(daemon->socket_path(), host.socket_path());

    host.call("start_event_stream");
    auto e = host.next_event();
    ASSERT_TRUE(e);
    EXPECT_EQ(event_text(*e), "daemon-connected true");
    e = host.next_event();
    ASSERT_TRUE(e);
    EXPECT_EQ(event_text(*e), "security-event {\"type\":\"subscribed\"}");

    const std::string now = hv::time::format_z(hv::time::now());
    const std::string line = R"({"id":"gw-1","kind":"llm_request","pid":42,"uid":1000,"process":"claude","target":"api.anthropic.com:443","allowed":true,"reason":null,"timestamp":")" +
                             now + "\"}";
    ASSERT_EQ(daemon->feed("proxy-feed.sock", line + "\n"), "");
    e = host.next_event();
    ASSERT_TRUE(e);
    EXPECT_EQ(event_text(*e), R"(security-event {"id":"gw-1","type":"llm_request","skill_name":"claude","target":"api.anthropic.com:443","allowed":true,"timestamp":")" +
                                  now + R"(","reason":null})");

    daemon.reset();
    e = host.next_event();
    ASSERT_TRUE(e);
    EXPECT_EQ(event_text(*e), "daemon-connected false");
    EXPECT_FALSE(host.next_event(std::chrono::milliseconds(500)));
}

}  // namespace
