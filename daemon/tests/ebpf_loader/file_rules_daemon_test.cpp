// POST /api/v1/file-access-rules on the real daemon as root with the real kernel object (the
// maps load even where the kernel refuses the LSM programs): the kernel maps, read back by id,
// hold what the rules name. And the gateway agents report over the daemon's homes.
#include <bpf/bpf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "ebpf_loader/codec.hpp"
#include "support/api_daemon.hpp"
#include "support/ebpf/injector.hpp"
#include "support/process.hpp"
#include "support/temp.hpp"
#include "support/slow_machine.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace el = hv::ebpf_loader;

bool map_has(int fd, const void* key) {
    uint8_t value = 0;
    return fd >= 0 && bpf_map_lookup_elem(fd, key, &value) == 0;
}

TEST(FileRulesDaemon, RulesReachTheKernelMapsAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "loading BPF programs needs root";
    if (!fs::exists(hv::test::daemon_binary())) GTEST_SKIP() << "halvorin-daemon is not built";
    hv::test::ApiDaemon d({.drop_to_nobody = false, .env = {{"HALVORIN_BPF_PATH", HV_BPF_OBJECT}}});
    ASSERT_TRUE(d.start(120s)) << d.log();
    if (!d.wait_log("eBPF subsystem started", 120s)) GTEST_SKIP() << "the kernel object did not load here:\n" << d.log();

    const fs::path blocked = d.dir() / "private-data";
    fs::create_directories(blocked);
    const std::string body = R"({"rules":[{"id":"s","pattern":"~/.ssh/*","action":"block","source":"custom"},)"
                             R"({"id":"d","pattern":")" +
                             blocked.string() + R"(/*","action":"block","source":"custom","description":"[dir-block]"}]})";
    auto r = d.call("POST", "/api/v1/file-access-rules", body);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"status":"ok","message":"2 file access rules saved and enforced"})");

    struct stat st {};
    ASSERT_EQ(::stat(blocked.c_str(), &st), 0);
    const el::InodeKey dir_key = el::make_inode_key(st.st_ino, el::kernel_device(st.st_dev));
    const el::FileKey known_hosts = el::make_file_key("known_hosts");
    // The loader's poll task applies the commands: wait until it has.
    bool names = false, dirs = false;
    hv::test::wait_until(
        [&] {
            const int files_fd = hv::test::held_map_of(d.pid(), "blocked_files");
            const int dirs_fd = hv::test::held_map_of(d.pid(), "blocked_dir_inodes");
            names = map_has(files_fd, known_hosts.data());
            dirs = map_has(dirs_fd, dir_key.data());
            if (files_fd >= 0) ::close(files_fd);
            if (dirs_fd >= 0) ::close(dirs_fd);
            return names && dirs;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(50));
    EXPECT_TRUE(names) << d.log();
    EXPECT_TRUE(dirs) << d.log();
}

TEST(FileRulesDaemon, GatewayAgentsListsAnAgentOncePerHome) {
    if (!fs::exists(hv::test::daemon_binary())) GTEST_SKIP() << "halvorin-daemon is not built";
    hv::test::ApiDaemon d;
    ASSERT_TRUE(d.start()) << d.log();
    fs::create_directories(d.root() / "home/alice/.claude");
    fs::create_directories(d.root() / "home/bob/.claude");
    auto r = d.call("GET", "/api/v1/gateway/agents");
    EXPECT_EQ(r.status, 200u);
    const std::string claude =
        R"({"agent":"claude","found":true,"configured":false,"method":"not_configured","detail":"Not configured"})";
    EXPECT_EQ(r.body, R"({"agents":[)" + claude + "," + claude + R"(],"gateway_url":"http://127.0.0.1:7710/v1"})");
}

}  // namespace
