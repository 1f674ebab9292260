// The socket side of the daemon client against a canned line peer.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "client.hpp"
#include "support/canned_peer.hpp"
#include "support/temp.hpp"

namespace hv::cli {
namespace {

using test::CannedPeer;

TEST(SocketRequests, OneCompactLineEach) {
    EXPECT_EQ(get_status_request(), R"({"type":"get_status"})");
    EXPECT_EQ(get_events_request(std::nullopt), R"({"type":"get_events","limit":null})");
    EXPECT_EQ(get_events_request(50), R"({"type":"get_events","limit":50})");
    EXPECT_EQ(subscribe_request(), R"({"type":"subscribe"})");
    EXPECT_EQ(update_policy_request("block_domain", Json("evil.test")),
              R"({"type":"update_policy","action":"block_domain","value":"evil.test"})");
}

TEST(SendRequest, RepliesAndFailures) {
    test::TempDir dir("hv-cli-sock");
    const auto path = dir.path() / "d.sock";
    CannedPeer peer(CannedPeer::Kind::Unix, path);
    const std::string big(size_t{1} << 20, 'a');
    struct Case {
        const char* name;
        CannedPeer::Reply reply;
        std::string value;  // dumped, or "" for an error
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a line", {"{\"type\":\"ok\"}\r\n{\"type\":\"second\"}\n"}, R"({"type":"ok"})", ""},
        {"no line end", {"{\"type\":\"status\",\"payload\":{\"status\":\"running\"}}"},
         R"({"type":"status","payload":{"status":"running"}})", ""},
        {"not UTF-8", {"\"\xc3\x28\"\n"}, "\"\xEF\xBF\xBD(\"", ""},
        {"closed without a reply", {""}, "", "Invalid daemon response: "},
        {"garbage", {"HTTP/1.1 400\n"}, "", "Invalid daemon response: HTTP/1.1 400"},
        {"over 64 MiB", {"\"", big, 70, "\"\n"}, "", "Daemon reply too large (over 64 MiB)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.reply(c.reply);
        auto value = send_request(path.string(), get_events_request(std::nullopt));
        if (c.error.empty()) {
            ASSERT_TRUE(value) << value.error().to_string();
            EXPECT_EQ(value->dump(), c.value);
        } else {
            ASSERT_FALSE(value);
            EXPECT_EQ(value.error().message(), c.error);
        }
    }
    EXPECT_EQ(peer.requests().front(), "{\"type\":\"get_events\",\"limit\":null}\n");

    auto missing = send_request((dir.path() / "none.sock").string(), get_status_request());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Cannot connect to daemon at " + (dir.path() / "none.sock").string());
    EXPECT_EQ(missing.error().root(), "No such file or directory (os error 2)");
}

TEST(LineReader, SplitsSkipsOverlongLinesAndKeepsTheLastPiece) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::thread writer([fd = fds[1]] {
        std::string text = "one\r\n\ntwo\n";
        text += std::string((size_t{64} << 20) + 10, 'x');
        text += "\nthree\nlast";
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    });
    LineReader reader(fds[0]);
    std::vector<std::string> got;
    std::string line;
    for (;;) {
        auto g = reader.next(line);
        if (g == LineReader::Got::End || g == LineReader::Got::Failed) break;
        got.push_back(g == LineReader::Got::TooLong ? "<too long>"
                      : line.size() > 100     ? "<a line of " + std::to_string(line.size()) + " bytes>"
                                              : line);
    }
    writer.join();
    ::close(fds[0]);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "", "two", "<too long>", "three", "last"}));
}

}  // namespace
}  // namespace hv::cli
