// The loader on real kernels. Without root: the object path errors and the root check. As root on
// the host: the real daemon loads the real object (the CI kernel refuses every LSM program) and
// the test reads back, by id, what the daemon holds. Inside the qemu guest (HV_IN_GUEST=1): every
// program attaches and a subject process is denied a credential file that existed at start.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ebpf_loader/attach_report.hpp"
#include "ebpf_loader/loader.hpp"
#include "ebpf_loader/startup.hpp"
#include "ebpf_loader/support.hpp"
#include "support/ebpf/injector.hpp"
#include "support/net.hpp"
#include "support/process.hpp"

namespace {

using namespace hv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using hv::test::LoaderRoot;

bool in_guest() {
    const char* v = std::getenv("HV_IN_GUEST");
    return v != nullptr && std::string(v) == "1";
}

// Runs ebpf_loader::start on `io` until it has returned (the object's task stays on `io`).
Result<ebpf_loader::CommandSender> run_start(boost::asio::io_context& io) {
    auto [tx, rx] = async::make_queue<ebpf_loader::DriverMessage>(io.get_executor(), 16);
    std::optional<Result<ebpf_loader::CommandSender>> out;
    auto task = [&out, tx = tx]() -> async::Task<void> {
        out = co_await ebpf_loader::start(tx, nullptr, std::nullopt);
    };
    boost::asio::co_spawn(io, task(), boost::asio::detached);
    while (!out) io.run_one();
    return std::move(*out);
}

TEST(LoaderKernel, ObjectPathsThatAreNoObject) {
    if (::access("/sys/kernel/btf/vmlinux", R_OK) != 0) GTEST_SKIP() << "this kernel has no BTF in sysfs";
    LoaderRoot root;
    auto text = root.file("not-elf.o", "this is not an ELF file\n");
    struct Row {
        std::string path;
        std::string cause;
    };
    const Row rows[] = {
        {"", "read : No such file or directory (os error 2)"},
        {(root / "missing.o").string(), "read " + (root / "missing.o").string() + ": No such file or directory (os error 2)"},
        {root.file("empty.o", "").string(), (root / "empty.o").string() + " is empty"},
        {text.string(), "parse " + text.string() + ": "},
    };
    for (const auto& r : rows) {
        hv::test::EnvGuard path("HALVORIN_BPF_PATH", r.path);
        boost::asio::io_context io;
        auto [tx, rx] = async::make_queue<ebpf_loader::DriverMessage>(io.get_executor(), 4);
        auto backend = ebpf_loader::libbpf_backend();
        log::Capture cap(true);
        auto started = ebpf_loader::start_with(*backend, io.get_executor(), tx, nullptr);
        ASSERT_FALSE(started) << r.path;
        EXPECT_EQ(started.error().to_string().rfind("Failed to load BPF object — ensure BPF LSM is enabled: " + r.cause, 0), 0u)
            << started.error().to_string();
        EXPECT_TRUE(cap.contains("Loading BPF object: " + r.path));
        EXPECT_FALSE(ebpf_loader::attach_report().started);
    }
}

TEST(LoaderKernel, NotRootFailsBeforeAnythingIsOpened) {
    if (::geteuid() != 0) {
        boost::asio::io_context io;
        log::Capture cap(true);
        auto r = run_start(io);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "eBPF loader must run as root — skipping kernel telemetry");
        EXPECT_TRUE(cap.records().empty());
        return;
    }
    int code = hv::test::run_as_nobody([] {
        boost::asio::io_context io;
        log::Capture cap(true);
        auto r = run_start(io);
        if (r) return 1;
        if (r.error().to_string() != "eBPF loader must run as root — skipping kernel telemetry") return 2;
        return cap.records().empty() ? 0 : 3;
    });
    EXPECT_EQ(code, 0);
}

TEST(LoaderKernel, ARefusedProgramGivesWayToItsFallback) {
    if (::geteuid() != 0) GTEST_SKIP() << "loading BPF programs needs root";
    if (::access("/sys/kernel/btf/vmlinux", R_OK) != 0) GTEST_SKIP() << "this kernel has no BTF in sysfs";
    auto backend = ebpf_loader::libbpf_backend();
    ASSERT_TRUE(backend->load_btf());
    auto object = backend->open(HV_TEST_TWIN_OBJECT);
    ASSERT_TRUE(object) << object.error().to_string();
    auto& o = **object;
    auto loaded = o.load({"hv_twin_path"}, {{"hv_twin_path", "hv_twin_path_basename"}});
    backend->release_btf();
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    auto refused = o.load_error("hv_twin_path");
    ASSERT_TRUE(refused) << "the verifier refuses bpf_d_path in a BTF tracepoint";
    EXPECT_EQ(refused->to_string().rfind("the BPF_PROG_LOAD syscall failed: ", 0), 0u) << refused->to_string();
    EXPECT_FALSE(o.load_error("hv_twin_path_basename"));
    auto link = o.attach("hv_twin_path_basename");
    ASSERT_TRUE(link) << link.error().to_string();

    // The fallback runs: a fork counts.
    pid_t child = ::fork();
    if (child == 0) _exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto* forks = o.map("forks");
    ASSERT_NE(forks, nullptr);
    const uint32_t zero = 0;
    uint64_t n = 0;
    ASSERT_EQ(forks->lookup({reinterpret_cast<const uint8_t*>(&zero), 4}, {reinterpret_cast<uint8_t*>(&n), 8}), 0);
    EXPECT_GE(n, 1u);
}

std::optional<nlohmann::json> bpftool(const std::string& args) {
    auto r = hv::test::run_command(std::string(HV_BPFTOOL) + " -j " + args + " 2>/dev/null");
    if (r.status != 0) return std::nullopt;
    try {
        return nlohmann::json::parse(r.output);
    } catch (...) {
        return std::nullopt;
    }
}

// The ids a process holds descriptors of (a program through its own descriptor or a link), read
// from /proc/<pid>/fdinfo: `tag` is "prog_id" or "map_id".
std::set<uint32_t> ids_held(pid_t pid, const std::string& tag) {
    std::set<uint32_t> ids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", ec)) {
        std::ifstream in(e.path());
        for (std::string line; std::getline(in, line);)
            if (line.rfind(tag + ":", 0) == 0) ids.insert(static_cast<uint32_t>(std::stoul(line.substr(tag.size() + 1))));
    }
    return ids;
}

// bpftool names the holding processes where it can ("pids"); otherwise the descriptors tell.
bool held_by(const nlohmann::json& entry, pid_t pid, const std::set<uint32_t>& ids) {
    if (entry.contains("pids"))
        for (const auto& p : entry["pids"])
            if (p.value("pid", 0) == pid) return true;
    return ids.count(entry.value("id", 0u)) > 0;
}

// The index of the first line at or after `from` that holds "LEVEL target: message..." for a
// target of the loader, or -1. `line` is "LEVEL message...".
long find_from(const std::vector<std::string>& lines, long from, const std::string& line) {
    auto blank = line.find(' ');
    const std::string level = " " + line.substr(0, blank) + " halvorin_daemon::ebpf_loader";
    const std::string rest = ": " + line.substr(blank + 1);
    for (long i = std::max(from, 0L); i < static_cast<long>(lines.size()); ++i) {
        const auto& l = lines[i];
        auto at = l.find(level);
        if (at == std::string::npos) continue;
        auto colon = l.find(": ", at);
        if (colon != std::string::npos && l.compare(colon, rest.size(), rest) == 0) return i;
    }
    return -1;
}

TEST(LoaderDaemon, AsRootOnTheHostKernel) {
    if (::geteuid() != 0) GTEST_SKIP() << "loading BPF programs needs root";
    if (in_guest()) GTEST_SKIP() << "the guest runs the in-process checks";
    hv::test::TempDir t("hv-loader-daemon", "/tmp");
    const hv::test::ReservedPort api;
    const auto cfg = t.write("daemon.toml", "[daemon]\nsocket_path = \"" + (t.path() / "daemon.sock").string() +
                                                "\"\n\n[http_api]\nbind = \"" + api.addr() + "\"\n");
    hv::test::DaemonProcess::Options o;
    o.env = hv::test::DaemonProcess::env_under(t.path(), cfg);
    o.env["HALVORIN_BPF_PATH"] = HV_BPF_OBJECT;
    hv::test::DaemonProcess d(t.path(), o);
    ASSERT_TRUE(d.wait_for("Events ring buffer map taken", 120s)) << d.output();
    ASSERT_TRUE(d.wait_for("Halvorin Security daemon ready", 60s)) << d.output();
    auto lines = d.lines();

    long at = find_from(lines, 0, std::string("INFO Loading BPF object: ") + HV_BPF_OBJECT);
    ASSERT_GE(at, 0) << d.output();
    if (find_from(lines, at, "INFO All LSM hooks attached cleanly") >= 0)
        GTEST_SKIP() << "this kernel accepts the LSM programs: the CI expectations are for a kernel that refuses them";
    const char* lsm[][2] = {
        {"halvorin_file_open", "file_open"},         {"halvorin_inode_create", "inode_create"},
        {"halvorin_inode_unlink", "inode_unlink"},   {"halvorin_inode_rename", "inode_rename"},
        {"halvorin_bprm_check", "bprm_check_security"}, {"halvorin_socket_connect", "socket_connect"},
        {"halvorin_socket_sendmsg", "socket_sendmsg"}, {"halvorin_file_mprotect", "file_mprotect"},
        {"halvorin_ptrace_access_check", "ptrace_access_check"}, {"halvorin_task_kill", "task_kill"},
        {"halvorin_sb_mount", "sb_mount"},           {"halvorin_sb_umount", "sb_umount"},
        {"halvorin_bprm_check_contained", "bprm_check_security"}, {"halvorin_file_open_contained", "file_open"},
    };
    for (const auto& [prog, hook] : lsm) {
        long next = find_from(lines, at + 1,
                              std::string("WARN LSM load failed — skipping (kernel may lack this hook) prog=") +
                                  prog + " hook=" + hook + " err=");
        ASSERT_GT(next, at) << prog << "\n" << d.output();
        at = next;
    }
    const std::vector<std::string> then = {
        "WARN ALL LSM hooks failed to attach — kernel telemetry is DEGRADED. Check "
        "CONFIG_BPF_LSM=y and that 'bpf' is in /sys/kernel/security/lsm failed=14",
        "INFO Attached cgroup: halvorin_connect4",
        "INFO Attached cgroup: halvorin_connect6",
        "INFO eBPF config: enabled=1 monitor_all=0 enforce=1 dlp=1",
        "INFO Seeded 8 unconditional file blocks (credential access + persistence/injection)",
        "INFO eBPF: loaded 73 allowed exec binaries for contained processes",
        "INFO Halvorin eBPF subsystem loaded — forwarding events to daemon pipeline",
        "INFO Events ring buffer map taken (persistent consumer)",
    };
    for (const auto& line : then) {
        long next = find_from(lines, at + 1, line);
        ASSERT_GT(next, at) << line << "\n" << d.output();
        at = next;
    }

    long refusals = 0;
    for (const auto& l : lines) refusals += l.find("LSM load failed — skipping") != std::string::npos;
    EXPECT_EQ(refusals, 14);

    // libbpf wrote nothing of its own.
    EXPECT_EQ(d.stderr_text(), "");
    for (const auto& l : lines) EXPECT_EQ(l.find("libbpf"), std::string::npos) << l;

    auto progs = bpftool("prog show");
    ASSERT_TRUE(progs) << "bpftool prog show failed";
    std::vector<std::string> tracing, cgroup, other;
    const auto prog_ids = ids_held(d.pid(), "prog_id");
    for (const auto& p : *progs) {
        if (!held_by(p, d.pid(), prog_ids)) continue;
        // The kernel keeps 15 bytes of a name; bpftool may show the full name from the BTF.
        std::string type = p.value("type", ""), name = p.value("name", "").substr(0, 15);
        (type == "tracing" ? tracing : type == "cgroup_sock_addr" ? cgroup : other).push_back(type + ":" + name);
    }
    EXPECT_EQ(tracing, (std::vector<std::string>{"tracing:handle_fork", "tracing:handle_exit"}));
    EXPECT_EQ(cgroup, (std::vector<std::string>{"cgroup_sock_addr:halvorin_connec", "cgroup_sock_addr:halvorin_connec"}));
    EXPECT_TRUE(other.empty()) << ::testing::PrintToString(other);

    auto maps = bpftool("map show");
    ASSERT_TRUE(maps);
    std::optional<uint32_t> config_id;
    const auto map_ids = ids_held(d.pid(), "map_id");
    for (const auto& m : *maps)
        if (held_by(m, d.pid(), map_ids) && m.value("name", "") == "config_map") config_id = m.value("id", 0u);
    ASSERT_TRUE(config_id) << maps->dump();
    int fd = bpf_map_get_fd_by_id(*config_id);
    ASSERT_GE(fd, 0);
    uint32_t zero = 0;
    uint8_t value[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(bpf_map_lookup_elem(fd, &zero, value), 0);
    ::close(fd);
    EXPECT_EQ(std::vector<uint8_t>(value, value + 8), (std::vector<uint8_t>{1, 0, 1, 1, 0, 0, 0, 0}));

    ASSERT_EQ(::kill(d.pid(), SIGINT), 0);
    EXPECT_TRUE(d.wait_exit(10s));
}

// ---- inside the qemu guest (one boot runs every Guest* test) ----

struct Ran {
    int status = -1;
    std::string out;
};

// `cat path` in a child that becomes a subject (agent_descendants) before it execs.
Ran cat_as_subject(int agents_fd, const char* path) {
    int go[2], out[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        char c;
        if (::read(go[0], &c, 1) != 1) _exit(100);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::execl("/bin/cat", "cat", path, static_cast<char*>(nullptr));
        _exit(101);
    }
    ::close(go[0]);
    ::close(out[1]);
    uint32_t key = static_cast<uint32_t>(pid);
    uint8_t one = 1;
    bpf_map_update_elem(agents_fd, &key, &one, BPF_ANY);
    (void)!::write(go[1], "g", 1);
    ::close(go[1]);
    Ran r;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, n);
    ::close(out[0]);
    ::waitpid(pid, &r.status, 0);
    bpf_map_delete_elem(agents_fd, &key);
    return r;
}

TEST(GuestLoader, AttachesEveryProgramAndDeniesACredentialFile) {
    if (!in_guest()) GTEST_SKIP() << "runs inside the qemu guest (ctest -R ebpf_loader_guest)";
    ASSERT_EQ(::geteuid(), 0u);
    // The guest's /root is a fresh tmpfs.
    hv::test::write_file("/root/.ssh/id_rsa", "PRIVATE KEY\n");
    hv::test::write_file("/root/notes", "just notes\n");
    hv::test::EnvGuard path("HALVORIN_BPF_PATH", HV_BPF_OBJECT);
    hv::test::EnvGuard no_root("HALVORIN_TEST_ROOT", std::nullopt);

    boost::asio::io_context io;
    log::Capture cap(true);
    auto started = run_start(io);
    ASSERT_TRUE(started) << started.error().to_string();
    auto clean = cap.find("All LSM hooks attached cleanly");
    ASSERT_EQ(clean.size(), 1u);
    ASSERT_NE(clean[0].field("attached"), nullptr);
    EXPECT_EQ(*clean[0].field("attached"), "14");
    auto report = ebpf_loader::attach_report();
    EXPECT_EQ(report.attached.size(), 18u) << ::testing::PrintToString(report.attached);
    EXPECT_TRUE(report.refused.empty());
    // Every LSM program counted as attached: the component report's "LSM hooks attached".
    EXPECT_EQ(ebpf_loader::lsm_attached_count(report), ebpf_loader::lsm_program_count());
    bool inode_blocked = false;
    for (const auto& r : cap.records())
        inode_blocked |= r.message.find("(/root/.ssh/id_rsa) — rename/hardlink-proof") != std::string::npos;
    EXPECT_TRUE(inode_blocked);

    int agents = hv::test::newest_held_map("agent_descendants");
    ASSERT_GE(agents, 0);
    auto denied = cat_as_subject(agents, "/root/.ssh/id_rsa");
    ASSERT_TRUE(WIFEXITED(denied.status));
    EXPECT_EQ(WEXITSTATUS(denied.status), 1);
    EXPECT_NE(denied.out.find("Operation not permitted"), std::string::npos) << denied.out;
    auto allowed = cat_as_subject(agents, "/root/notes");
    ASSERT_TRUE(WIFEXITED(allowed.status));
    EXPECT_EQ(WEXITSTATUS(allowed.status), 0) << allowed.out;
    EXPECT_EQ(allowed.out, "just notes\n");
}

}  // namespace
