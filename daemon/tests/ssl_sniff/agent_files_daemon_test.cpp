// The real daemon, as root with its TLS capture started, examining the executables of processes
// that connect to port 443 from under an agent's directory (a child of this test, its connect
// handed in through the test feed): what an agent leaves at that path is never opened unless it
// is a regular file, and a huge sparse executable is examined without holding the daemon up.
// Needs root, the kernel's BTF and uprobes; skips without them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/api_daemon.hpp"
#include "support/process.hpp"
#include "support/temp.hpp"
#include "support/tls_capture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string connect_line(uint32_t pid) {
    return R"({"process":"x","pid":)" + std::to_string(pid) +
           R"(,"event_type":20,"dest_ip":"203.0.113.9","dest_port":443,"uid":1000,"blocked":0})" + "\n";
}

class AgentFilesDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = hv::test::tls_capture_lacks()) GTEST_SKIP() << *why;
        hv::test::ApiDaemon::Options o;
        o.drop_to_nobody = false;
        o.real_proc = true;
        o.env["HALVORIN_SSLSNIFF_PATH"] = HV_TEST_SSLSNIFF_OBJECT;
        d = std::make_unique<hv::test::ApiDaemon>(o);
        ASSERT_TRUE(d->start()) << d->log();
        ASSERT_TRUE(d->wait_log("SSL uprobe interceptor started — LLM traffic visible", 60s)) << d->log();
        agent_dir = files.path() / ".claude";
        fs::create_directories(agent_dir);
    }

    // A process running a copy of /bin/sleep at `path` under the agent's directory.
    hv::test::Child run_from(const fs::path& path) {
        fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
        return hv::test::Child({path.string(), "60"});
    }

    hv::test::TempDir files{"hv-agent-files", "/tmp"};
    fs::path agent_dir;
    std::unique_ptr<hv::test::ApiDaemon> d;
};

// The kernel names a deleted executable "x (deleted)": a FIFO linked at that name is examined as
// what it is, never opened, so a writer blocked in its open stays blocked.
TEST_F(AgentFilesDaemon, AFifoBehindADeletedExecutablesNameIsNeverOpened) {
    const auto exe = agent_dir / "x";
    hv::test::Child agent = run_from(exe);
    std::this_thread::sleep_for(100ms);
    fs::remove(exe);
    const auto fifo = agent_dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, agent_dir / "x (deleted)");
    std::atomic<bool> released{false};
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // blocks until a reader opens
        released = true;
        if (fd >= 0) ::close(fd);
    });
    EXPECT_EQ(d->feed("kernel-feed.sock", connect_line(agent.upid())), "");
    ASSERT_TRUE(d->wait_log("Attempting SSL uprobe attachment to binary")) << d->log();
    EXPECT_NE(d->log().find((agent_dir / "x (deleted)").string()), std::string::npos) << d->log();
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(released) << "the daemon opened the FIFO";
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    if (reader >= 0) ::close(reader);
    EXPECT_TRUE(d->alive());
}

// Twenty connects of a process running from an 8 GiB executable that stores almost nothing: the
// daemon's API (its component health among it) answers within 2 s all along.
TEST_F(AgentFilesDaemon, TwentyConnectsFromAnEightGiBExecutableHoldNothingUp) {
    const auto exe = agent_dir / "big";
    fs::copy_file("/bin/sleep", exe);
    ASSERT_EQ(::truncate(exe.c_str(), off_t{8} << 30), 0);
    hv::test::Child agent({exe.string(), "60"});
    std::this_thread::sleep_for(100ms);
    std::string lines;
    for (int i = 0; i < 20; ++i) lines += connect_line(agent.upid());
    EXPECT_EQ(d->feed("kernel-feed.sock", lines), "");
    for (int i = 0; i < 10; ++i) {
        const auto asked = Clock::now();
        EXPECT_EQ(d->call("GET", "/api/v1/health/components").status, 200u);
        EXPECT_LT(Clock::now() - asked, 2s) << "the API waited";
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(d->wait_log("Attempting SSL uprobe attachment to binary", 2s)) << d->log();
    EXPECT_NE(d->log().find(exe.string()), std::string::npos) << d->log();
    EXPECT_TRUE(d->alive());
}

}  // namespace
