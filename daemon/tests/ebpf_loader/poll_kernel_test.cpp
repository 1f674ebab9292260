// The poll task on real kernels, through ebpf_loader::start with the real object. On the host (as
// root; the kernel refuses the LSM programs but runs the tracepoints and the cgroup connect
// programs): a tracked child's fork, exit and connect records, a blocked address, the directory
// and switch commands read back from the maps, and the DLP kill of a send written into the live
// ring by the test injector. Inside the qemu guest: the same kill for a real loopback send.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "config/config.hpp"
#include "ebpf_loader/bpf/records.h"
#include "ebpf_loader/codec.hpp"
#include "ebpf_loader/loader.hpp"
#include "ebpf_loader/support.hpp"
#include "secrets/dlp.hpp"
#include "support/ebpf/injector.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/temp.hpp"

namespace {

using namespace hv;
using namespace hv::ebpf_loader;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

bool poll_in_guest() {
    const char* v = std::getenv("HV_IN_GUEST");
    return v != nullptr && std::string(v) == "1";
}

// ssn:1 for a payload holding the test's number, nothing otherwise; the action is block.
class SsnStub : public SendInspector {
public:
    SendFindings redact(std::string_view payload) const override {
        if (payload.find("078-05-1120") == std::string_view::npos) return {};
        return {{"ssn:1"}, 1};
    }
    config::PiiAction pii_action() const override { return config::PiiAction::Block; }
};

// ebpf_loader::start on an io_context run by a thread of its own, as the daemon runs it.
class LiveKernel {
public:
    explicit LiveKernel(std::shared_ptr<SendInspector> dlp) {
        auto [tx, rx] = async::make_queue<DriverMessage>(io_.get_executor(), 4096);
        messages_ = std::move(rx);
        std::optional<Result<CommandSender>> out;
        auto task = [&out, tx = tx, dlp]() -> async::Task<void> { out = co_await start(tx, dlp, std::nullopt); };
        boost::asio::co_spawn(io_, task(), boost::asio::detached);
        while (!out) io_.run_one();
        started_ = std::move(*out);
        runner_ = std::thread([this] { io_.run(); });
    }
    ~LiveKernel() {
        guard_.reset();
        io_.stop();
        runner_.join();
    }
    const Result<CommandSender>& started() const { return started_; }
    void send(EbpfCommand c) { ASSERT_EQ(started_->try_send(std::move(c)), async::TrySend::Sent); }
    // Messages until `until` accepts one (kept), at most `limit`.
    std::vector<DriverMessage> messages_until(const std::function<bool(const DriverMessage&)>& until,
                                              std::chrono::milliseconds limit = 10s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            while (auto m = messages_.try_receive()) {
                got_.push_back(std::move(*m));
                if (until(got_.back())) return got_;
            }
            std::this_thread::sleep_for(5ms);
        }
        return got_;
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
    async::Receiver<DriverMessage> messages_;
    Result<CommandSender> started_ = fail("not started");
    std::vector<DriverMessage> got_;
    std::thread runner_;
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

std::optional<Bytes> map_value(const std::string& map, const Bytes& key, std::size_t value_size) {
    int fd = hv::test::newest_held_map(map);
    if (fd < 0) return std::nullopt;
    Bytes v(value_size);
    if (bpf_map_lookup_elem(fd, key.data(), v.data()) != 0) return std::nullopt;
    return v;
}

std::vector<Bytes> map_keys(const std::string& map, std::size_t key_size) {
    std::vector<Bytes> out;
    int fd = hv::test::newest_held_map(map);
    if (fd < 0) return out;
    Bytes at(key_size), next(key_size);
    for (int rc = bpf_map_get_next_key(fd, nullptr, next.data()); rc == 0 && out.size() < 10'000;
         rc = bpf_map_get_next_key(fd, at.data(), next.data())) {
        out.push_back(next);
        at = next;
    }
    return out;
}

Bytes le32(uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

Bytes dir_key(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    auto k = make_inode_key(st.st_ino, kernel_device(st.st_dev));
    return Bytes(k.begin(), k.end());
}

const char* host_skip_reason() {
    if (::geteuid() != 0) return "loading BPF programs needs root";
    if (poll_in_guest()) return "the guest runs its own checks";
    if (::access("/sys/kernel/btf/vmlinux", R_OK) != 0) return "this kernel has no BTF in sysfs";
    return nullptr;
}

struct LoaderEnv {
    hv::test::LoaderRoot root;
    hv::test::EnvGuard bpf{"HALVORIN_BPF_PATH", std::string(HV_BPF_OBJECT)};
};

TEST(PollKernel, TrackedChildRecordsArriveAndABlockedAddressIsDenied) {
    if (auto why = host_skip_reason()) GTEST_SKIP() << why;
    LoaderEnv env;
    log::Capture cap(true);
    LiveKernel k(nullptr);
    ASSERT_TRUE(k.started()) << k.started().error().to_string();
    const uint16_t port = hv::test::free_port();

    int go[2], answer[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
    pid_t child = ::fork();
    if (child == 0) {
        char c;
        if (::read(go[0], &c, 1) != 1) _exit(100);
        pid_t grandchild = ::fork();
        if (grandchild == 0) _exit(0);
        ::waitpid(grandchild, nullptr, 0);
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(0x7f000002);
        int err = ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
        (void)!::write(answer[1], &err, sizeof err);
        _exit(0);
    }
    ::close(go[0]);
    ::close(answer[1]);
    const uint32_t pid = static_cast<uint32_t>(child);
    k.send(EbpfCommand::TrackAgentPid{pid});
    k.send(EbpfCommand::BlockIp{"127.0.0.2"});
    ASSERT_TRUE(eventually([&] { return cap.contains("eBPF: blocked IP 127.0.0.2"); }));
    ASSERT_TRUE(map_value("agent_descendants", le32(pid), 1));
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int err = -1;
    ASSERT_EQ(::read(answer[0], &err, sizeof err), static_cast<ssize_t>(sizeof err));
    EXPECT_EQ(err, EPERM) << std::strerror(err);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(go[1]);
    ::close(answer[0]);

    auto got = k.messages_until([&](const DriverMessage& m) { return m.event_type == 12 && m.pid == pid; });
    std::vector<std::pair<uint32_t, bool>> seen;  // (type, from the child)
    std::optional<DriverMessage> connect;
    uint32_t grandchild = 0;
    for (const auto& m : got) {
        if (m.event_type == 11) grandchild = m.pid;
        if (m.event_type == 20) connect = m;
        seen.emplace_back(m.event_type, m.pid == pid);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, bool>>{{11, false}, {12, false}, {20, true}, {12, true}}))
        << ::testing::PrintToString(seen);
    EXPECT_NE(grandchild, 0u);
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->pid, pid);
    EXPECT_EQ(connect->dest_ip, "127.0.0.2");
    EXPECT_EQ(connect->dest_port, port);
    EXPECT_EQ(connect->blocked, 1u);
    auto first = cap.find("eBPF kernel event milestone");
    ASSERT_FALSE(first.empty());
    ASSERT_NE(first[0].field("count"), nullptr);
    EXPECT_EQ(*first[0].field("count"), "1");
    EXPECT_EQ(*first[0].field("pid"), std::to_string(grandchild));
    EXPECT_EQ(*first[0].field("event_type"), "11");
}

TEST(PollKernel, SwitchAndDirectoryCommandsReadBackFromTheMaps) {
    if (auto why = host_skip_reason()) GTEST_SKIP() << why;
    LoaderEnv env;
    auto a = env.root.dir("a"), b = env.root.dir("b");
    log::Capture cap(true);
    LiveKernel k(nullptr);
    ASSERT_TRUE(k.started()) << k.started().error().to_string();

    k.send(EbpfCommand::SetEnforce{false});
    ASSERT_TRUE(eventually([&] { return cap.contains("eBPF: enforce_blocks = false"); }));
    EXPECT_EQ(map_value("config_map", le32(0), 8), (Bytes{1, 0, 0, 1, 0, 0, 0, 0}));

    k.send(EbpfCommand::BlockDir{a.string()});
    k.send(EbpfCommand::BlockDir{b.string()});
    ASSERT_TRUE(eventually([&] { return map_keys("blocked_dir_inodes", 16).size() == 3; }));
    k.send(EbpfCommand::ClearBlockedDirs{});
    ASSERT_TRUE(eventually([&] { return cap.contains("eBPF: cleared blocked directory restrictions"); }));
    EXPECT_TRUE(map_keys("blocked_dir_inodes", 16).empty());
    k.send(EbpfCommand::BlockDir{b.string()});
    ASSERT_TRUE(eventually([&] { return map_keys("blocked_dir_inodes", 16).size() == 2; }));
    auto keys = map_keys("blocked_dir_inodes", 16);
    std::sort(keys.begin(), keys.end());
    std::vector<Bytes> want{Bytes(16, 0), dir_key(b)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want);
}

// One send of `pid` to 127.0.0.1:`port` in the live send ring, as the sendmsg hook writes it.
hv_send_event pii_send(uint32_t pid, uint16_t port) {
    hv_send_event s{};
    s.type = 30;
    s.pid = pid;
    s.uid = 0;
    const uint8_t ip[4] = {127, 0, 0, 1};
    std::memcpy(s.dest_ip, ip, 4);
    s.dest_port = port;
    std::strncpy(s.comm, "sleep", sizeof s.comm);
    const char payload[] = "name=Jo&ssn=078-05-1120";
    std::memcpy(s.payload, payload, sizeof payload - 1);
    s.payload_len = sizeof payload - 1;
    return s;
}

// The DLP sequence for a send of `pid`: the two warnings in order, the sender gone by SIGKILL
// (`reaped` waits for that), {pid, 127.0.0.1} in blocked_sends, then type 31 and type 30.
void expect_pii_kill(LiveKernel& k, const log::Capture& cap, uint32_t pid, uint16_t port,
                     const std::function<std::optional<int>()>& reaped) {
    auto got = k.messages_until([&](const DriverMessage& m) { return m.event_type == 30 && m.pid == pid; });
    std::vector<std::string> warns;
    for (const auto& r : cap.records())
        if (r.level == log::Level::Warn && r.message.rfind("DLP: ", 0) == 0) warns.push_back(r.message);
    EXPECT_EQ(warns, (std::vector<std::string>{"DLP: PII detected in outbound send",
                                               "DLP: SIGKILL sent — process terminated for PII exfiltration"}));
    auto pii = cap.find("DLP: PII detected in outbound send");
    ASSERT_EQ(pii.size(), 1u);
    EXPECT_EQ(*pii[0].field("pii_count"), "1");
    EXPECT_EQ(*pii[0].field("action"), "Block");
    EXPECT_EQ(*pii[0].field("pid"), std::to_string(pid));
    auto status = reaped();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
    Bytes key = le32(pid);
    for (uint8_t b : {1, 0, 0, 0x7f}) key.push_back(b);
    EXPECT_EQ(map_value("blocked_sends", key, 1), Bytes{1});
    std::vector<DriverMessage> mine;
    for (const auto& m : got)
        if (m.pid == pid && (m.event_type == 30 || m.event_type == 31)) mine.push_back(m);
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].event_type, 31u);
    EXPECT_EQ(mine[0].path, "PII exfil killed: ssn:1");
    EXPECT_EQ(mine[0].dest_ip, "127.0.0.1");
    EXPECT_EQ(mine[0].dest_port, port);
    EXPECT_EQ(mine[0].blocked, 1u);
    EXPECT_EQ(mine[1].event_type, 30u);
    EXPECT_EQ(mine[1].dest_ip, "127.0.0.1");
    EXPECT_EQ(mine[1].blocked, 0u);
}

TEST(PollKernel, InjectedSendWithPersonalDataKillsTheSender) {
    if (auto why = host_skip_reason()) GTEST_SKIP() << why;
    LoaderEnv env;
    log::Capture cap(true);
    LiveKernel k(std::make_shared<SsnStub>());
    ASSERT_TRUE(k.started()) << k.started().error().to_string();
    hv::test::RingInjector inject(HV_TEST_INJECT_OBJECT, -1, hv::test::newest_held_map("send_events"));
    ASSERT_EQ(inject.error(), "");
    hv::test::Child child({"sleep", "60"});
    const uint16_t port = 8443;
    ASSERT_EQ(inject.send(pii_send(child.upid(), port)), 0);
    expect_pii_kill(k, cap, child.upid(), port, [&] { return child.wait_exit(10s); });
}

// ---- inside the qemu guest ----

TEST(GuestPoll, SubjectsLoopbackSendWithPersonalDataIsKilled) {
    if (!poll_in_guest()) GTEST_SKIP() << "runs inside the qemu guest (ctest -R ebpf_loader_guest)";
    ASSERT_EQ(::geteuid(), 0u);
    hv::test::EnvGuard path("HALVORIN_BPF_PATH", std::string(HV_BPF_OBJECT));
    hv::test::EnvGuard no_root("HALVORIN_TEST_ROOT", std::nullopt);
    log::Capture cap(true);
    // The DLP engine itself, with its defaults (personal data on, action block).
    LiveKernel k(dlp_send_inspector(std::make_shared<secrets::DlpEngine>()));
    ASSERT_TRUE(k.started()) << k.started().error().to_string();

    int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t len = sizeof at;
    ASSERT_EQ(::getsockname(sink, reinterpret_cast<sockaddr*>(&at), &len), 0);
    const uint16_t port = ntohs(at.sin_port);

    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    pid_t child = ::fork();
    if (child == 0) {
        char c;
        if (::read(go[0], &c, 1) != 1) _exit(100);
        int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        const char payload[] = "name=Jo&ssn=078-05-1120";
        ::sendto(s, payload, sizeof payload - 1, 0, reinterpret_cast<sockaddr*>(&at), sizeof at);
        for (;;) ::pause();
    }
    ::close(go[0]);
    const uint32_t pid = static_cast<uint32_t>(child);
    k.send(EbpfCommand::TrackAgentPid{pid});
    ASSERT_TRUE(eventually([&] { return map_value("agent_descendants", le32(pid), 1).has_value(); }));
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    expect_pii_kill(k, cap, pid, port, [&]() -> std::optional<int> {
        int status = 0;
        if (::waitpid(child, &status, 0) != child) return std::nullopt;
        return status;
    });
    ::close(go[1]);
    ::close(sink);
}

}  // namespace
