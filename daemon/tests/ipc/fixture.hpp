#pragma once
// An in-process socket server on a temporary path, fake engines, and a blocking test client.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "ipc/server.hpp"
#include "support/net.hpp"
#include "support/temp.hpp"

namespace ipc_test {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace hv;
using namespace hv::ipc;

struct FakeNetwork : NetworkSettings {
    mutable std::shared_mutex mode_mu, enforce_mu;
    NetworkMode mode = NetworkMode::Low;
    EnforceMode enforce = EnforceMode::Enforce;

    NetworkMode network_mode() const override {
        std::shared_lock l(mode_mu);
        return mode;
    }
    void set_network_mode(NetworkMode m) override {
        std::unique_lock l(mode_mu);
        mode = m;
    }
    void set_enforce_mode(EnforceMode m) override {
        std::unique_lock l(enforce_mu);
        enforce = m;
    }
    EnforceMode enforce_mode() const {
        std::shared_lock l(enforce_mu);
        return enforce;
    }
};

inline SecurityEvent sample_event(int i) {
    return SecurityEvent{
        .id = "ev-" + std::to_string(i),
        .kind = EventKind::FileOpen,
        .pid = static_cast<uint32_t>(100 + i),
        .uid = 1000,
        .process = "cat",
        .target = "/home/u/.ssh/id_ed25519",
        .allowed = false,
        .reason = "credential file",
        .timestamp = time::Timestamp(std::chrono::seconds(1'700'000'000 + i)),
    };
}

struct FakeTimeline : EventTimeline {
    std::mutex mu;
    std::vector<std::pair<std::uint64_t, std::size_t>> calls;
    bool fail_reads = false;
    std::size_t stored = 2000;
    std::size_t target_pad = 0;  // makes each event this much longer

    asio::awaitable<Result<std::vector<SecurityEvent>>> all_recent(std::uint64_t window, std::size_t max) override {
        {
            std::lock_guard l(mu);
            calls.emplace_back(window, max);
        }
        if (fail_reads) co_return hv::fail("store read failed");
        std::vector<SecurityEvent> out;
        for (std::size_t i = 0; i < std::min(max, stored); ++i) {
            out.push_back(sample_event(static_cast<int>(i)));
            out.back().target += std::string(target_pad, 'p');
        }
        co_return out;
    }
};

struct FakeIntents : IntentRecorder {
    std::mutex mu;
    std::vector<IntentRecord> records;
    void record_intent(IntentRecord r) override {
        std::lock_guard l(mu);
        records.push_back(std::move(r));
    }
};

struct FakeScanner : SkillScanner {
    asio::awaitable<json::Value> scan_all() override {
        co_return json::Value{{"roots_found", 1}, {"files_scanned", 2}, {"results", json::Value::array()},
                              {"overall_risk", "low"}};
    }
    asio::awaitable<json::Value> scan_path(std::string path) override {
        co_return json::Value::array({json::Value{{"path", path}}});
    }
};

// A blocking client with a receive timeout, so a fault cannot hang the test.
using Client = hv::test::UnixClient;

class IpcTest : public ::testing::Test {
protected:
    static constexpr int kThreads = 2;

    void SetUp() override {
        dir_ = hv::test::make_temp_dir("hv-ipc-test", "/tmp");  // short: the socket path has a size limit
        ASSERT_FALSE(dir_.empty());
        ::chmod(dir_.c_str(), 0755);  // a peer of another uid must reach the socket
        ::setenv("HALVORIN_TEST_ROOT", (dir_ / "root").c_str(), 1);
        ::unsetenv("HV_OPERATOR_UID");
        sock_ = dir_ / "run" / "daemon.sock";
        work_.emplace(io_.get_executor());
        for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    void TearDown() override {
        if (server_) server_->stop();
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        server_.reset();
        log::init_from_env();
        ::unsetenv("HALVORIN_TEST_ROOT");
        ::unsetenv("HV_OPERATOR_UID");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    Engines engines() {
        Engines e;
        e.network_policy = network_;
        e.intent_diff = intents_;
        e.skill_scanner = scanner_;
        e.timeline.open = [this](const fs::path&) -> Result<std::shared_ptr<EventTimeline>> { return timeline_; };
        e.timeline.open_temp = [this]() -> Result<std::shared_ptr<EventTimeline>> { return timeline_; };
        return e;
    }

    void start(Engines e, Limits limits = {}) {
        auto s = IpcServer::bind(io_.get_executor(), sock_, std::move(e), limits);
        ASSERT_TRUE(s) << s.error().to_string();
        server_ = *s;
    }
    void start() { start(engines()); }

    // Stops the server and waits until its listener is closed (the close runs on the I/O
    // thread), so that a new bind finds a stale socket, not a live one.
    void stop_server() {
        server_->stop();
        for (int i = 0; i < 500; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return;
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_.c_str());
            const bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            ::close(fd);
            if (!live) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // One request on a fresh connection; everything the server wrote back.
    std::string ask(std::string_view text) {
        Client c(sock_);
        EXPECT_TRUE(c.connected());
        c.send(text);
        return c.read_all();
    }

    // Waits (without a time limit of its own: the test's timeout bounds it) for n subscribers.
    void wait_for_subscribers(std::size_t n) {
        while (server_->subscriber_count() != n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // The records of `message` once there are `n` of them: a connection task logs its end after
    // the connection is closed, so the client may see the end first.
    std::vector<log::Record> wait_for_log(std::string_view message, std::size_t n) {
        for (;;) {
            auto found = cap_.find(message);
            if (found.size() >= n) return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Blocks every I/O thread until the returned function is called, so no connection task runs.
    std::function<void()> pause_io() {
        auto gate = std::make_shared<std::promise<void>>();
        auto released = gate->get_future().share();
        auto arrived = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < kThreads; ++i) {
            asio::post(io_, [released, arrived] {
                ++*arrived;
                released.wait();
            });
        }
        while (arrived->load() != kThreads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return [gate] { gate->set_value(); };
    }

    log::Capture cap_{true};
    fs::path dir_;
    fs::path sock_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::shared_ptr<FakeNetwork> network_ = std::make_shared<FakeNetwork>();
    std::shared_ptr<FakeTimeline> timeline_ = std::make_shared<FakeTimeline>();
    std::shared_ptr<FakeIntents> intents_ = std::make_shared<FakeIntents>();
    std::shared_ptr<FakeScanner> scanner_ = std::make_shared<FakeScanner>();
    std::shared_ptr<IpcServer> server_;
};

}  // namespace ipc_test
