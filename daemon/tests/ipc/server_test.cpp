// The socket server end to end: binding, admission by uid, framing and the broadcast stream.
#include <sys/wait.h>

#include <cstring>
#include <fstream>

#include "fixture.hpp"

using namespace ipc_test;

namespace {

constexpr std::string_view kStatusLine = "{\"type\":\"status\",\"payload\":{\"status\":\"running\"}}\n";

std::string error_line(std::string_view message) {
    return "{\"type\":\"error\",\"message\":" + std::string("\"") + std::string(message) + "\"}\n";
}

// Runs in a forked child (only system calls): becomes `uid`, connects, sends `request` when given,
// reads to the end of the stream and exits 0 when it read exactly `want`.
[[noreturn]] void probe_as(uid_t uid, const char* path, const char* request, const char* want) {
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(11);
    if (request && ::write(fd, request, std::strlen(request)) < 0) ::_exit(12);
    static char buf[4096];
    std::size_t got = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf + got, sizeof(buf) - got);
        if (n < 0) ::_exit(13);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::_exit(got == std::strlen(want) && std::memcmp(buf, want, got) == 0 ? 0 : 14);
}

int run_probe(uid_t uid, const std::string& path, const char* request, const char* want) {
    pid_t pid = ::fork();
    if (pid == 0) probe_as(uid, path.c_str(), request, want);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace

TEST_F(IpcTest, GetStatusGetsItsLineAndTheConnectionCloses) {
    start();
    EXPECT_EQ(ask("{\"type\":\"get_status\"}\n"), kStatusLine);
    auto listening = cap_.find("IPC server listening");
    ASSERT_EQ(listening.size(), 1u);
    EXPECT_EQ(*listening[0].field("path"), sock_.string());
}

TEST_F(IpcTest, BindReplacesAStaleSocketAndSetsMode0666UnderARestrictiveUmask) {
    fs::create_directories(sock_.parent_path());
    { std::ofstream(sock_) << "left by an earlier run"; }
    const mode_t old = ::umask(077);
    start();
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::lstat(sock_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(ask("{\"type\":\"get_status\"}\n"), kStatusLine);
}

TEST_F(IpcTest, BindCreatesTheParentWithTheUmaskAndFailsOnADirectory) {
    const mode_t old = ::umask(022);
    start();
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(sock_.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    const fs::path taken = dir_ / "taken";
    fs::create_directories(taken / "inside");
    auto again = IpcServer::bind(io_.get_executor(), taken, engines());
    ASSERT_FALSE(again);
    // Refused by name, and the folder is left as it was.
    EXPECT_NE(again.error().to_string().find(taken.string() + " is a directory, not a socket"), std::string::npos)
        << again.error().to_string();
    EXPECT_TRUE(fs::exists(taken / "inside"));
}

TEST_F(IpcTest, PeersOfOtherUidsAreRejectedWithoutAByteUnlessTheyAreTheOperator) {
    if (!hv::paths::running_as_root()) GTEST_SKIP() << "needs root to run a peer as uid 65534";
    start();
    EXPECT_EQ(run_probe(65534, sock_.string(), nullptr, ""), 0);
    auto rejected = cap_.find("Rejected IPC connection from disallowed UID");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(*rejected[0].field("peer_uid"), "65534");
    EXPECT_EQ(*rejected[0].field("rejected"), "1");
    EXPECT_TRUE(cap_.contains("HV_OPERATOR_UID not set — only root (uid 0) can talk to the IPC socket. The local UI "
                              "will be rejected. Set HV_OPERATOR_UID in the launchd plist or systemd unit to the "
                              "operator's UID."));

    stop_server();
    ::setenv("HV_OPERATOR_UID", "65534", 1);
    cap_.clear();
    start();
    const std::string want(kStatusLine);
    EXPECT_EQ(run_probe(65534, sock_.string(), "{\"type\":\"get_status\"}\n", want.c_str()), 0);
    EXPECT_FALSE(cap_.contains("Rejected IPC connection from disallowed UID"));
    EXPECT_FALSE(cap_.contains("HV_OPERATOR_UID not set — only root (uid 0) can talk to the IPC socket. The local UI "
                               "will be rejected. Set HV_OPERATOR_UID in the launchd plist or systemd unit to the "
                               "operator's UID."));
}

TEST_F(IpcTest, FramingAcceptsCrlfAndALastLineWithoutNewline) {
    start();
    EXPECT_EQ(ask("{\"type\":\"get_status\"}\r\n"), kStatusLine);
    Client c(sock_);
    c.send("  {\"type\":\"get_status\"}  ");
    c.shut_write();
    EXPECT_EQ(c.read_all(), kStatusLine);
    // Only the first of two lines is answered.
    EXPECT_EQ(ask("{\"type\":\"get_status\"}\n{\"type\":\"get_status\"}\n"), kStatusLine);
}

TEST_F(IpcTest, InvalidLinesGetTheReadersErrorText) {
    start();
    for (std::string line : {"", "[]", "{\"path\":\"/x\"}", "{\"type\":\"get_settings\"}", "{\"type\":\"get_status\"} x",
                             "{\"type\":\"get_events\",\"limit\":-1}", "{\"type\":\"set_network_mode\",\"mode\":\"HIGH\"}"}) {
        auto parsed = ClientRequest::parse(line);
        ASSERT_FALSE(parsed) << line;
        EXPECT_EQ(ask(line + "\n"), DaemonMessage::error("Invalid request: " + parsed.error()).to_json() + "\n") << line;
    }
    EXPECT_EQ(ask("{\"type\":\"Subscribe\"}\n"),
              error_line("Invalid request: unknown variant `Subscribe`, expected one of `subscribe`, `get_status`, "
                         "`get_events`, `scan_skill`, `update_policy`, `set_network_mode`, `get_network_mode`, "
                         "`set_enforce_mode`, `add_key_route`, `remove_key_route`, `add_comment`, `record_intent`, "
                         "`scan_skills_auto` at line 1 column 19"));
    EXPECT_FALSE(cap_.contains("IPC client error"));
}

TEST_F(IpcTest, ALineOfOneMebibyteIsReadAndALongerOneIsRefused) {
    start();
    const std::string head = "{\"type\":\"get_status\",\"pad\":\"";
    const std::string tail = "\"}";
    std::string exact = head + std::string(1024 * 1024 - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(exact.size(), 1024u * 1024u);
    EXPECT_EQ(ask(exact + "\r\n"), kStatusLine);

    std::string longer = head + std::string(1024 * 1024 - head.size() - tail.size() + 1, 'a') + tail + "\n";
    Client c(sock_);
    std::thread writer([&] { c.send(longer); });
    EXPECT_EQ(c.read_all(), error_line("Invalid request: request line longer than 1048576 bytes"));
    writer.join();
    // Even without any line end the server stops reading at the limit.
    Client endless(sock_);
    std::thread feeder([&] {
        std::string block(65536, 'x');
        while (endless.send(block)) {
        }
    });
    EXPECT_EQ(endless.read_all(), error_line("Invalid request: request line longer than 1048576 bytes"));
    ::shutdown(endless.fd(), SHUT_RDWR);
    feeder.join();
    auto errors = wait_for_log("IPC client error", 2);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(*errors[0].field("err"), "request line longer than 1048576 bytes");
}

TEST_F(IpcTest, ALineThatIsNotUtf8EndsTheConnectionWithoutAReply) {
    start();
    EXPECT_EQ(ask("{\"type\":\"get_status\",\"x\":\"\xff\"}\n"), "");
    auto errors = wait_for_log("IPC client error", 1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(*errors[0].field("err"), "stream did not contain valid UTF-8");
}

TEST_F(IpcTest, AClientThatLeavesBeforeALineIsNotReported) {
    start();
    {
        Client c(sock_);
        c.shut_write();
        EXPECT_EQ(c.read_all(), "");
    }
    EXPECT_EQ(ask("{\"type\":\"get_status\"}\n"), kStatusLine);  // the previous connection has ended
    EXPECT_FALSE(cap_.contains("IPC client error"));
}

TEST_F(IpcTest, AnIdleConnectionIsClosed) {
    Limits limits;
    limits.idle_timeout = std::chrono::milliseconds(50);
    start(engines(), limits);
    Client c(sock_);
    c.send("{\"type\":");  // a partial line, then silence
    EXPECT_EQ(c.read_all(), "");
    auto errors = wait_for_log("IPC client error", 1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(*errors[0].field("err"), "no request within 50 ms");
}

TEST_F(IpcTest, SubscriberGetsSubscribedThenTheBroadcastLinesInOrder) {
    start();
    server_->broadcast_event(sample_event(0));  // nobody subscribed: dropped without a trace
    Client a(sock_);
    a.send("{\"type\":\"subscribe\"}\n{\"type\":\"get_status\"}\n");
    EXPECT_EQ(a.read_line(), "{\"type\":\"subscribed\"}\n");
    wait_for_subscribers(1);
    server_->broadcast_event(sample_event(1));  // before the second subscription

    Client b(sock_);
    b.send("{\"type\":\"subscribe\"}\n");
    EXPECT_EQ(b.read_line(), "{\"type\":\"subscribed\"}\n");
    wait_for_subscribers(2);
    server_->broadcast_event(sample_event(2));
    server_->broadcast_threat(json::Value{{"severity", "high"}, {"note", "a\nb"}});

    const std::string e1 = "{\"type\":\"event\",\"payload\":" + sample_event(1).to_json() + "}\n";
    const std::string e2 = "{\"type\":\"event\",\"payload\":" + sample_event(2).to_json() + "}\n";
    const std::string threat = "{\"type\":\"threat\",\"payload\":{\"severity\":\"high\",\"note\":\"a\\nb\"}}\n";
    EXPECT_EQ(a.read_line(), e1);
    EXPECT_EQ(a.read_line(), e2);
    EXPECT_EQ(a.read_line(), threat);
    EXPECT_EQ(b.read_line(), e2);
    EXPECT_EQ(b.read_line(), threat);

    // A subscriber that went away is dropped at the next line, quietly.
    ::shutdown(b.fd(), SHUT_RDWR);
    server_->broadcast_event(sample_event(3));
    server_->broadcast_event(sample_event(4));
    wait_for_subscribers(1);
    EXPECT_EQ(a.read_line(), "{\"type\":\"event\",\"payload\":" + sample_event(3).to_json() + "}\n");
    EXPECT_FALSE(cap_.contains("IPC client error"));
}

TEST_F(IpcTest, PreRenderedPayloadsGiveTheLinesOfTheirValues) {
    start();
    Client c(sock_);
    c.send("{\"type\":\"subscribe\"}\n");
    EXPECT_EQ(c.read_line(), "{\"type\":\"subscribed\"}\n");
    wait_for_subscribers(1);

    const SecurityEvent e = sample_event(5);
    server_->broadcast_event(e);
    server_->broadcast_event_json(e.to_json());
    server_->broadcast_threat(json::Value{{"severity", "high"}, {"note", "a\nb"}});
    server_->broadcast_threat_json("{\"severity\":\"high\",\"note\":\"a\\nb\"}");

    const std::string event_line = "{\"type\":\"event\",\"payload\":" + e.to_json() + "}\n";
    const std::string threat = "{\"type\":\"threat\",\"payload\":{\"severity\":\"high\",\"note\":\"a\\nb\"}}\n";
    EXPECT_EQ(c.read_line(), event_line);
    EXPECT_EQ(c.read_line(), event_line);
    EXPECT_EQ(c.read_line(), threat);
    EXPECT_EQ(c.read_line(), threat);
}

TEST_F(IpcTest, PausedSubscriberIsToldItLaggedAndThenGetsTheNewestLines) {
    start();
    Client c(sock_);
    c.send("{\"type\":\"subscribe\"}\n");
    EXPECT_EQ(c.read_line(), "{\"type\":\"subscribed\"}\n");
    wait_for_subscribers(1);

    auto resume = pause_io();
    for (int i = 0; i < 300; ++i) server_->broadcast_threat(json::Value{{"n", i}});
    resume();

    for (int i = 44; i < 300; ++i) {
        ASSERT_EQ(c.read_line(), "{\"type\":\"threat\",\"payload\":{\"n\":" + std::to_string(i) + "}}\n");
    }
    auto lagged = cap_.find("Subscriber lagged, dropping events");
    ASSERT_EQ(lagged.size(), 1u);
    EXPECT_EQ(*lagged[0].field("n"), "44");
}

TEST_F(IpcTest, DiskSafetyCheckDeletesATimelineOverTheLimitOnly) {
    const fs::path tl = dir_ / "timeline";
    fs::create_directories(tl / "sub");
    auto sized = [](const fs::path& p, std::uintmax_t n) {
        { std::ofstream(p).put('x'); }
        fs::resize_file(p, n);
    };
    sized(tl / "db.sqlite", 500'000'000);
    sized(tl / "sub" / "wal", 24'288'000);  // exactly 524,288,000 bytes in all
    sized(dir_ / "outside", 10'000'000);
    fs::create_symlink(dir_ / "outside", tl / "link");  // not followed, not counted
    IpcServer::disk_safety_check(tl);
    EXPECT_TRUE(fs::exists(tl / "db.sqlite"));
    EXPECT_FALSE(cap_.contains("Timeline DB too large — nuking timeline only (audit/sessions preserved)"));

    fs::resize_file(tl / "sub" / "wal", 24'288'001);
    IpcServer::disk_safety_check(tl);
    EXPECT_TRUE(fs::is_directory(tl));
    EXPECT_TRUE(fs::is_empty(tl));
    EXPECT_TRUE(fs::exists(dir_ / "outside"));
    auto warned = cap_.find("Timeline DB too large — nuking timeline only (audit/sessions preserved)");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("size_mb"), "500");
    EXPECT_EQ(*warned[0].field("path"), tl.string());

    IpcServer::disk_safety_check(dir_ / "missing");  // nothing to examine
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(IpcTest, TimelineFallsBackToTempAndBindFailsWithoutAny) {
    auto e = engines();
    fs::path opened_at;
    e.timeline.open = [&](const fs::path& d) -> Result<std::shared_ptr<EventTimeline>> {
        opened_at = d;
        return hv::fail("database locked");
    };
    start(std::move(e));
    EXPECT_EQ(opened_at, hv::paths::sys("/var/lib/halvorin/timeline"));
    auto warned = cap_.find("Failed to open persistent timeline DB, falling back to temp");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("err"), "database locked");
    EXPECT_EQ(server_->timeline(), timeline_);

    auto none = engines();
    none.timeline.open = [](const fs::path&) -> Result<std::shared_ptr<EventTimeline>> { return hv::fail("locked"); };
    none.timeline.open_temp = []() -> Result<std::shared_ptr<EventTimeline>> { return hv::fail("no space"); };
    auto failed = IpcServer::bind(io_.get_executor(), dir_ / "other.sock", std::move(none));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "timeline init failed");
}

TEST_F(IpcTest, AReplyTheClientDoesNotTakeEndsTheConnection) {
    Limits limits;
    limits.idle_timeout = std::chrono::milliseconds(100);
    timeline_->target_pad = 4000;  // about 4 MB for 1000 events: more than the socket buffers hold
    start(engines(), limits);
    Client c(sock_);
    c.send("{\"type\":\"get_events\",\"limit\":1000}\n");
    auto errors = wait_for_log("IPC client error", 1);  // without reading anything
    EXPECT_EQ(*errors[0].field("err"), "reply not taken within 100 ms");
}

TEST_F(IpcTest, ConnectionsBeyondTheLimitAreClosedUntilOneEnds) {
    Limits limits;
    limits.max_connections = 1;
    start(engines(), limits);
    Client held(sock_);
    held.send("{\"type\":\"subscribe\"}\n");
    EXPECT_EQ(held.read_line(), "{\"type\":\"subscribed\"}\n");
    EXPECT_EQ(ask("{\"type\":\"get_status\"}\n"), "");
    auto refused = wait_for_log("IPC connection limit reached — closing connection", 1);
    EXPECT_EQ(*refused[0].field("limit"), "1");
    EXPECT_EQ(*refused[0].field("refused"), "1");
    // Further refusals within the minute are not logged again (the next line counts them).
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ask("{\"type\":\"get_status\"}\n"), "");
    EXPECT_EQ(wait_for_log("IPC connection limit reached — closing connection", 1).size(), 1u);

    wait_for_subscribers(1);
    ::shutdown(held.fd(), SHUT_RDWR);
    server_->broadcast_threat(json::Value{{"n", 1}});  // the subscriber notices it is gone
    while (server_->connection_count() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(ask("{\"type\":\"get_status\"}\n"), kStatusLine);
}
