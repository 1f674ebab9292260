// Readers of a long stored list against the real daemon: eight slow readers of a session's events
// at once, the daemon's peak RSS measured while they read.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "support/api_daemon.hpp"
#include "support/process.hpp"

namespace {

using namespace hv;
using namespace std::chrono_literals;

std::optional<uint64_t> status_kib(pid_t pid, const char* field) {
    const std::string status = test::read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find(std::string("\n") + field + ":");
    unsigned long v = 0;
    if (at == std::string::npos || std::sscanf(status.c_str() + at + std::strlen(field) + 2, "%lu", &v) != 1)
        return std::nullopt;
    return v;
}

// A reader that takes its reply slowly: a small receive buffer, and bytes only when asked for.
class SlowReader {
public:
    SlowReader(uint16_t port, const std::string& request) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 16 * 1024;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        timeval tv{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    }
    ~SlowReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }
    // Reads until at least `bytes` came in all; false at the end of the stream or a failure.
    bool read_until(size_t bytes) {
        char buf[16384];
        while (got_.size() < bytes) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return false;
            got_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    void read_to_end() {
        while (read_until(got_.size() + 1)) {
        }
    }
    // The body of a chunked reply.
    std::string body() const {
        std::string out;
        size_t at = got_.find("\r\n\r\n");
        if (at == std::string::npos) return out;
        at += 4;
        for (;;) {
            const size_t eol = got_.find("\r\n", at);
            if (eol == std::string::npos) return out;
            const size_t n = std::stoul(got_.substr(at, eol - at), nullptr, 16);
            if (n == 0) return out;
            out.append(got_, eol + 2, n);
            at = eol + 2 + n + 2;
        }
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::string got_;
};

TEST(StreamMemoryDaemon, EightSlowReadersOfALongEventListHoldLittleEach) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to reset the daemon's peak RSS";
    test::ApiDaemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon.log();
    auto created = daemon.call("POST", "/api/v1/sessions", R"({"actor":"alice"})");
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string id = json::Value::parse(created.body)["id"].get<std::string>();

    // 1,200 events of 60 KB: a 72 MB list.
    constexpr int kEvents = 1200;
    const std::string target(60 * 1000, 't');
    for (int i = 0; i < kEvents; ++i) {
        auto r = daemon.call("POST", "/api/v1/sessions/" + id + "/events",
                             R"({"process":"p","target":")" + std::to_string(i) + target + R"(","allowed":true})");
        ASSERT_EQ(r.status, 201u) << r.body;
    }

    const std::string request = "GET /api/v1/sessions/" + id + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                daemon.token() + "\r\nConnection: close\r\n\r\n";
    // One reader first, so that what every reader shares (the store's pages, the pool) is in place.
    {
        SlowReader warm(daemon.port(), request);
        ASSERT_TRUE(warm.ok());
        warm.read_to_end();
    }
    std::this_thread::sleep_for(200ms);
    const auto rss_before = status_kib(daemon.pid(), "VmRSS");
    ASSERT_TRUE(rss_before);
    {
        std::ofstream reset("/proc/" + std::to_string(daemon.pid()) + "/clear_refs");
        reset << "5";
    }

    std::vector<std::unique_ptr<SlowReader>> readers;
    for (int i = 0; i < 8; ++i) {
        readers.push_back(std::make_unique<SlowReader>(daemon.port(), request));
        ASSERT_TRUE(readers.back()->ok());
    }
    // Each reader takes its reply a megabyte at a time, in turns, so all eight are under way at once.
    for (size_t mb = 1; mb < 80; ++mb) {
        bool any = false;
        for (auto& r : readers) any = r->read_until(mb << 20) || any;
        if (!any) break;
    }
    for (auto& r : readers) r->read_to_end();
    const auto peak = status_kib(daemon.pid(), "VmHWM");
    ASSERT_TRUE(peak);

    for (auto& r : readers) {
        auto doc = json::Value::parse(r->body());
        EXPECT_EQ(doc["count"], kEvents);
        EXPECT_EQ(doc["events"].size(), static_cast<size_t>(kEvents));
    }
    // At most 8 MiB of each reply is held at once.
    EXPECT_LT(*peak - *rss_before, 8u * 8 * 1024) << "peak " << *peak << " KiB, before " << *rss_before << " KiB";
}

}  // namespace
