// The test feeds: lines read as DriverMessage / SecurityEvent, and the real daemon's proxy feed
// driving the proxy-event pipeline as the proxies would.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/time.hpp"
#include "pipeline/test_feed.hpp"
#include "support/api_daemon.hpp"
#include "support/net.hpp"

namespace {

using namespace hv;
using ebpf_loader::DriverMessage;

TEST(TestFeed, ReadsDriverMessagesWithOptionalMembersLeftOut) {
    auto full = pipeline::parse_driver_message(
        R"({"process":"curl","path":"/etc/passwd","dest_ip":"203.0.113.7","exec_args":"curl -s x","dest_port":443,)"
        R"("event_type":3,"pid":42,"uid":1000,"blocked":1})");
    ASSERT_TRUE(full) << full.error().to_string();
    EXPECT_EQ(*full, (DriverMessage{"curl", "/etc/passwd", "203.0.113.7", "curl -s x", 443, 3, 42, 1000, 1}));

    auto bare = pipeline::parse_driver_message(R"({"process":"sh","event_type":1,"pid":7,"uid":0,"blocked":0})");
    ASSERT_TRUE(bare) << bare.error().to_string();
    EXPECT_EQ(*bare, (DriverMessage{"sh", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1, 7, 0, 0}));
}

TEST(TestFeed, RefusesBadDriverMessages) {
    const struct {
        const char* line;
        const char* error;
    } cases[] = {
        {R"({"process":"sh","event_type":1,"pid":7,"uid":0})", "missing field `blocked` at line 1 column 47"},
        {R"({"process":"sh","event_type":1,"pid":7,"uid":0,"blocked":0,"port":1})",
         "unknown field `port`, expected one of `process`, `path`, `dest_ip`, `exec_args`, `dest_port`, `event_type`, "
         "`pid`, `uid`, `blocked` at line 1 column 65"},
        {R"({"process":"sh","event_type":1,"pid":-7,"uid":0,"blocked":0})",
         "invalid value: integer `-7`, expected u32 at line 1 column 39"},
        {R"({"process":"sh","event_type":1,"pid":7,"uid":0,"blocked":0,"dest_port":70000})",
         "invalid value: integer `70000`, expected u16 at line 1 column 76"},
        {"not json", "expected ident at line 1 column 2"},
    };
    for (const auto& c : cases) {
        auto r = pipeline::parse_driver_message(c.line);
        ASSERT_FALSE(r) << c.line;
        EXPECT_EQ(r.error().to_string(), c.error) << c.line;
    }
}

// A subscriber of the daemon's broadcast lines.
struct Subscriber {
    explicit Subscriber(const std::filesystem::path& socket) : client(socket) {
        EXPECT_TRUE(client.send("{\"type\":\"subscribe\"}\n"));
        EXPECT_EQ(client.read_line(), "{\"type\":\"subscribed\"}\n");
    }
    test::UnixClient client;
};

std::string llm_request_line(const std::string& id, bool allowed) {
    const std::string now = time::format_z(time::now());
    return R"({"id":")" + id + R"(","kind":"llm_request","pid":4242,"uid":1000,"process":"claude","target":"api.anthropic.com:443","allowed":)" +
           (allowed ? "true" : "false") + R"(,"reason":null,"timestamp":")" + now +
           R"(","llm_context":{"provider":"anthropic","model":"claude-opus","response_text":null,"tool_call":null,"usage":{"input_tokens":12,"output_tokens":null},"response_ts":")" +
           now + R"("}})";
}

TEST(ProxyFeed, EventReachesSubscriberAndTimeline) {
    test::ApiDaemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log();
    for (const char* name : {"kernel-feed.sock", "proxy-feed.sock"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((daemon.root() / name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISSOCK(st.st_mode)) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    Subscriber sub(daemon.socket_path());

    // Bad lines: an error line each, nothing queued.
    EXPECT_EQ(daemon.feed("proxy-feed.sock", "{\"id\":\"x\"}\nnope\n"),
              "{\"type\":\"error\",\"message\":\"missing field `kind` at line 1 column 10\"}\n"
              "{\"type\":\"error\",\"message\":\"expected ident at line 1 column 2\"}\n");

    const std::string allowed = llm_request_line("gw-req-1", true);
    const std::string blocked = llm_request_line("ssl-req-2", false);
    EXPECT_EQ(daemon.feed("proxy-feed.sock", allowed + "\n" + blocked + "\n"), "");
    EXPECT_EQ(sub.client.read_line(), "{\"type\":\"event\",\"payload\":" + allowed + "}\n");
    EXPECT_EQ(sub.client.read_line(), "{\"type\":\"event\",\"payload\":" + blocked + "}\n");

    // In one write: blank lines skipped, a "\r\n" end, a bad line between good ones answered
    // alone, and a last line without its "\n".
    const std::string third = llm_request_line("gw-req-3", true);
    const std::string fourth = llm_request_line("gw-req-4", true);
    EXPECT_EQ(daemon.feed("proxy-feed.sock", "\n  \n" + third + "\r\nnope\n" + fourth),
              "{\"type\":\"error\",\"message\":\"expected ident at line 1 column 2\"}\n");
    EXPECT_EQ(sub.client.read_line(), "{\"type\":\"event\",\"payload\":" + third + "}\n");
    EXPECT_EQ(sub.client.read_line(), "{\"type\":\"event\",\"payload\":" + fourth + "}\n");

    EXPECT_TRUE(daemon.wait_log("Proxy event → pipeline kind=LlmRequest target=api.anthropic.com:443")) << daemon.log();
    const std::string events = daemon.ask("{\"type\":\"get_events\",\"limit\":10}\n");
    EXPECT_NE(events.find(allowed), std::string::npos) << events;
    EXPECT_NE(events.find(blocked), std::string::npos) << events;

    // The kernel feed reads DriverMessages the same way.
    EXPECT_EQ(daemon.feed("kernel-feed.sock", "{\"process\":\"sh\",\"event_type\":1,\"pid\":7,\"uid\":0,\"blocked\":0}\n{}\n"),
              "{\"type\":\"error\",\"message\":\"missing field `process` at line 1 column 2\"}\n");
}

}  // namespace
