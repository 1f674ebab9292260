// The kernel object on a real kernel, as root. The host kernel may refuse the LSM programs (the
// CI host does): the tests that need them skip there and must pass inside the qemu guest
// (HV_IN_GUEST=1), where all 18 programs attach.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kernel_object/object.hpp"

namespace {

using hv::test::Child;
using hv::test::LoadedObject;

LoadedObject& object() {
    static auto* obj = new LoadedObject();  // kept for the whole run: loading is slow under TCG
    return *obj;
}

#define REQUIRE_OBJECT()                                                                   \
    do {                                                                                   \
        if (geteuid() != 0) GTEST_SKIP() << "loading BPF programs needs root";             \
        ASSERT_TRUE(object().loaded()) << object().error();                                \
        ASSERT_TRUE(object().attach_failures().empty()) << object().attach_failures()[0]; \
        reset();                                                                           \
    } while (0)

#define REQUIRE_LSM()                                                                                    \
    do {                                                                                                 \
        REQUIRE_OBJECT();                                                                                \
        if (!object().lsm_loaded()) {                                                                    \
            if (hv::test::in_guest()) FAIL() << "the guest kernel refused the LSM programs: " << object().error(); \
            GTEST_SKIP() << "this kernel refuses BPF LSM programs (the guest test runs them)";           \
        }                                                                                                \
    } while (0)

// Enabled, enforcing, capturing sends; this process plays the daemon.
void reset() {
    auto& o = object();
    o.set_config(1, 0, 1, 1);
    uint32_t zero = 0;
    uint32_t self = getpid();
    o.update("daemon_pid_map", &zero, &self);
    o.take_events();
    o.take_sends();
}

std::vector<hv_kernel_event> records_of(uint32_t pid, uint32_t type) {
    std::vector<hv_kernel_event> out;
    for (const auto& e : object().take_events())
        if (e.pid == pid && e.type == type) out.push_back(e);
    return out;
}

std::string text(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

sockaddr_in address(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A TCP listener on ip:port (port 0: any); returns the fd, the port in `port`.
int listen_on(const char* ip, uint16_t& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = address(ip, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int connect_to(const sockaddr_in& a) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    int err = rc == 0 ? 0 : errno;
    close(fd);
    return err;
}

uint32_t address_key(const char* ip) {
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    return ntohl(a.s_addr);
}

hv_inode_key inode_key(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    hv_inode_key k{};
    k.ino = st.st_ino;
    k.dev = (major(st.st_dev) << 20) | minor(st.st_dev);
    return k;
}

hv_file_key file_key(const std::string& name) {
    hv_file_key k{};
    std::memcpy(k.name, name.data(), std::min<std::size_t>(name.size(), sizeof k.name - 1));
    return k;
}

// A scratch directory in /tmp (tmpfs inside the guest).
class Scratch {
public:
    Scratch() {
        char tmpl[] = "/tmp/hv-kernel-object-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~Scratch() { std::filesystem::remove_all(dir_); }
    std::string file(const std::string& name) const {
        std::string p = dir_ + "/" + name;
        int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!write(fd, "x", 1);
            close(fd);
        }
        return p;
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// ---- host: tracepoints, cgroup connect programs, ring buffers, maps ----

void* thread_body(void*) { return nullptr; }

TEST(KernelObject, ForkAndExitOfASubjectGiveRecordsAndThreadsNone) {
    REQUIRE_OBJECT();
    static pid_t grandchild = 0;
    static pthread_t thread_id;
    Child child({[] {
        if (pthread_create(&thread_id, nullptr, thread_body, nullptr) != 0) return 1;
        pthread_join(thread_id, nullptr);
        grandchild = fork();
        if (grandchild == 0) _exit(0);
        int st;
        waitpid(grandchild, &st, 0);
        return static_cast<int>(grandchild);  // reported as the step's result
    }});
    const uint32_t cpid = child.pid();
    object().set_pid("agent_descendants", cpid);
    int g = child.step();
    ASSERT_GT(g, 0);
    child.wait();

    auto events = object().take_events();
    int forks_by_child = 0, forks_of_grandchild = 0, exits_of_grandchild = 0, exits_of_child = 0;
    for (const auto& e : events) {
        if (e.type == 11 && e.ppid == cpid) ++forks_by_child;
        if (e.type == 11 && e.pid == static_cast<uint32_t>(g)) ++forks_of_grandchild;
        if (e.type == 12 && e.pid == static_cast<uint32_t>(g)) ++exits_of_grandchild;
        if (e.type == 12 && e.pid == cpid) ++exits_of_child;
    }
    EXPECT_EQ(forks_by_child, 1) << "the thread must not count as a fork";
    EXPECT_EQ(forks_of_grandchild, 1);
    EXPECT_EQ(exits_of_grandchild, 1);
    EXPECT_EQ(exits_of_child, 1);
    uint32_t gpid = g;
    uint8_t v;
    EXPECT_NE(bpf_map_lookup_elem(object().map_fd("agent_descendants"), &gpid, &v), 0)
        << "an exited leader leaves agent_descendants";
}

TEST(KernelObject, ChildOfASubjectIsASubjectOfTheSameKind) {
    REQUIRE_OBJECT();
    for (const char* map : {"agent_descendants", "contained_pids"}) {
        SCOPED_TRACE(map);
        static pid_t grandchild;
        Child child({[] {
                         grandchild = fork();
                         if (grandchild == 0) {
                             pause();
                             _exit(0);
                         }
                         return static_cast<int>(grandchild);
                     },
                     [] {
                         kill(grandchild, SIGKILL);
                         int st;
                         waitpid(grandchild, &st, 0);
                         return 0;
                     }});
        object().set_pid(map, child.pid());
        uint32_t g = child.step();
        uint8_t v = 0;
        EXPECT_EQ(bpf_map_lookup_elem(object().map_fd(map), &g, &v), 0) << "the new process joins its parent's map";
        const char* other = std::string(map) == "agent_descendants" ? "contained_pids" : "agent_descendants";
        EXPECT_NE(bpf_map_lookup_elem(object().map_fd(other), &g, &v), 0) << "and no other";
        EXPECT_EQ(child.step(), 0);
        EXPECT_NE(bpf_map_lookup_elem(object().map_fd(map), &g, &v), 0) << "its exit removes it";
        child.wait();
    }
}

TEST(KernelObject, ConnectToABlockedAddressIsDeniedAndRecordedOnce) {
    REQUIRE_OBJECT();
    uint16_t port = 0;
    int blocked_listener = listen_on("127.0.0.2", port);
    ASSERT_GE(blocked_listener, 0);
    int other_listener = listen_on("127.0.0.3", port);
    ASSERT_GE(other_listener, 0);
    uint32_t key = address_key("127.0.0.2");
    uint8_t one = 1;
    object().update("blocked_ips", &key, &one);

    static sockaddr_in blocked, other;
    blocked = address("127.0.0.2", port);
    other = address("127.0.0.3", port);
    Child subject({[] { return connect_to(blocked); }, [] { return connect_to(other); }});
    object().set_pid("agent_descendants", subject.pid());
    EXPECT_EQ(subject.step(), EPERM);
    auto records = records_of(subject.pid(), 20);
    ASSERT_EQ(records.size(), 1u);
    const uint8_t want_ip[4] = {0x7F, 0x00, 0x00, 0x02};
    EXPECT_EQ(std::memcmp(records[0].dest_ip, want_ip, 4), 0);
    EXPECT_EQ(records[0].dest_port, port);
    EXPECT_EQ(records[0].blocked, 1);

    EXPECT_EQ(subject.step(), 0) << "127.0.0.3 is not blocked";
    records = records_of(subject.pid(), 20);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].blocked, 0);
    subject.wait();

    Child outsider({[] { return connect_to(blocked); }});
    EXPECT_EQ(outsider.step(), 0) << "a process that is no subject is not denied";
    EXPECT_TRUE(records_of(outsider.pid(), 20).empty());
    outsider.wait();

    object().remove("blocked_ips", &key);
    close(blocked_listener);
    close(other_listener);
}

TEST(KernelObject, NothingActsWhileDisabled) {
    REQUIRE_OBJECT();
    object().set_config(0, 1, 1, 1);
    uint16_t port = 0;
    int listener = listen_on("127.0.0.2", port);
    ASSERT_GE(listener, 0);
    uint32_t key = address_key("127.0.0.2");
    uint8_t one = 1;
    object().update("blocked_ips", &key, &one);
    static sockaddr_in blocked;
    blocked = address("127.0.0.2", port);
    Child subject({[] { return connect_to(blocked); }});
    object().set_pid("agent_descendants", subject.pid());
    EXPECT_EQ(subject.step(), 0);
    subject.wait();
    EXPECT_TRUE(records_of(subject.pid(), 20).empty());
    object().remove("blocked_ips", &key);
    close(listener);
}

// ---- guest: the LSM programs ----

TEST(KernelObjectLsm, AllEighteenProgramsAttach) {
    REQUIRE_LSM();
    EXPECT_EQ(object().attached().size(), 18u);
}

struct FileCase {
    const char* what;
    int record_type;
    // Prepares the maps and files; returns the path to operate on and the name the record shows.
    std::function<std::pair<std::string, std::string>(const Scratch&)> setup;
    bool unlink_instead;
};

TEST(KernelObjectLsm, BlockedFileOperationsAreDeniedAndRecorded) {
    REQUIRE_LSM();
    uint8_t one = 1;
    const std::string long_name(200, 'n');
    const FileCase cases[] = {
        {"blocked name", 1,
         [&](const Scratch& s) {
             auto key = file_key("secret-name.txt");
             object().update("blocked_files", &key, &one);
             return std::pair{s.file("secret-name.txt"), std::string("secret-name.txt")};
         },
         false},
        {"name over 127 bytes, cut like the daemon cuts it", 1,
         [&](const Scratch& s) {
             auto key = file_key(long_name);  // the first 127 bytes
             object().update("blocked_files", &key, &one);
             return std::pair{s.file(long_name), long_name.substr(0, 127)};
         },
         false},
        {"blocked inode through a renamed hard link", 1,
         [&](const Scratch& s) {
             auto target = s.file("inode-target");
             auto key = inode_key(target);
             object().update("blocked_inodes", &key, &one);
             EXPECT_EQ(link(target.c_str(), s.path("renamed-link").c_str()), 0);
             return std::pair{s.path("renamed-link"), std::string("renamed-link")};
         },
         false},
        {"file in a blocked directory", 1,
         [&](const Scratch& s) {
             mkdir(s.path("blocked-dir").c_str(), 0755);
             auto inner = s.file("blocked-dir/inner.txt");
             hv_inode_key sentinel{};
             auto key = inode_key(s.path("blocked-dir"));
             object().update("blocked_dir_inodes", &sentinel, &one);
             object().update("blocked_dir_inodes", &key, &one);
             return std::pair{inner, std::string("inner.txt")};
         },
         false},
        {"unlinking a blocked inode", 3,
         [&](const Scratch& s) {
             auto target = s.file("unlink-me");
             auto key = inode_key(target);
             object().update("blocked_inodes", &key, &one);
             return std::pair{target, std::string("unlink-me")};
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        auto [path, shown] = c.setup(scratch);
        static std::string op_path;
        static bool op_unlink;
        op_path = path;
        op_unlink = c.unlink_instead;
        Child subject({[] {
            if (op_unlink) return unlink(op_path.c_str()) == 0 ? 0 : errno;
            int fd = open(op_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return errno;
            close(fd);
            return 0;
        }});
        object().set_pid("agent_descendants", subject.pid());
        EXPECT_EQ(subject.step(), EPERM);
        subject.wait();
        int denied = 0;
        for (const auto& e : records_of(subject.pid(), c.record_type)) {
            if (e.blocked == 1) {
                ++denied;
                EXPECT_EQ(text(e.path, sizeof e.path), shown);
            }
        }
        EXPECT_EQ(denied, 1);
        EXPECT_TRUE(std::filesystem::exists(path)) << "the file is still there";

        // Clear what the case added, so the next one starts from empty maps.
        for (const char* map : {"blocked_files", "blocked_inodes", "blocked_dir_inodes"}) {
            int fd = object().map_fd(map);
            std::vector<uint8_t> key(128), next(128);
            while (bpf_map_get_next_key(fd, nullptr, next.data()) == 0) bpf_map_delete_elem(fd, next.data());
        }
    }

    // With the maps empty again the same kind of open goes through and says blocked 0.
    Scratch scratch;
    static std::string plain;
    plain = scratch.file("plain.txt");
    Child subject({[] {
        int fd = open(plain.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        close(fd);
        return 0;
    }});
    object().set_pid("agent_descendants", subject.pid());
    EXPECT_EQ(subject.step(), 0);
    subject.wait();
    auto opens = records_of(subject.pid(), 1);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].blocked, 0);
}

TEST(KernelObjectLsm, ContainedProcessesRunOnlyListedProgramsAndCannotTamper) {
    REQUIRE_LSM();
    hv_comm_key allowed{};
    std::memcpy(allowed.name, "true", 4);
    uint8_t one = 1;
    object().update("contained_allowed_exec", &allowed, &one);
    static Scratch scratch;
    static char* const sh_argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("exit 3"), nullptr};
    static char* const true_argv[] = {const_cast<char*>("true"), nullptr};
    static pid_t daemon_pid;
    daemon_pid = getpid();
    mkdir(scratch.path("mnt").c_str(), 0755);
    static std::string mount_point;
    mount_point = scratch.path("mnt");
    Child contained({
        [] { return kill(daemon_pid, SIGCHLD) == 0 ? 0 : errno; },
        [] { return mount("none", mount_point.c_str(), "tmpfs", 0, nullptr) == 0 ? 0 : errno; },
        [] {
            execv("/bin/sh", sh_argv);
            return errno;
        },
        [] {
            execv("/bin/true", true_argv);
            return errno;
        },
    });
    const uint32_t cpid = contained.pid();
    object().set_pid("contained_pids", cpid);
    EXPECT_EQ(contained.step(), EPERM) << "signal to the daemon";
    EXPECT_EQ(contained.step(), EPERM) << "mount";
    EXPECT_EQ(contained.step(), EPERM) << "exec of an unlisted name";
    contained.step();  // the listed program replaces the child; the pipe closes
    int status = contained.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    int denied = 0, allowed_runs = 0;
    for (const auto& e : records_of(cpid, 10)) {
        std::string path = text(e.path, sizeof e.path);
        std::string args = text(e.args, sizeof e.args);
        if (path == "/bin/sh" && e.blocked == 1) {
            ++denied;
            EXPECT_EQ(args, "sh -c exit 3");
        }
        if (path == "/bin/true" && e.blocked == 0 && args == "true") ++allowed_runs;
    }
    EXPECT_EQ(denied, 1);
    EXPECT_EQ(allowed_runs, 1);
    object().remove("contained_allowed_exec", &allowed);
}

TEST(KernelObjectLsm, WritableExecutableMappingIsRecordedNotDenied) {
    REQUIRE_LSM();
    Child subject({[] {
        void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return errno;
        return mprotect(p, 4096, PROT_READ | PROT_WRITE | PROT_EXEC) == 0 ? 0 : errno;
    }});
    object().set_pid("agent_descendants", subject.pid());
    EXPECT_EQ(subject.step(), 0);
    subject.wait();
    auto records = records_of(subject.pid(), 25);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].blocked, 0);
}

TEST(KernelObjectLsm, SendsAreCapturedAndBlockedPairsDenied) {
    REQUIRE_LSM();
    static int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    static sockaddr_in to = address("127.0.0.1", 0);
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    socklen_t len = sizeof to;
    getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &len);
    static const char payload[] = "halvorin payload 123-45-6789";
    static int fd = -1;
    // A DNS query for example.com: 12-byte header, then the labels.
    static const unsigned char query[] = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          7,    'e',  'x',  'a',  'm',  'p',  'l',  'e',  3,    'c',  'o',  'm',
                                          0,    0x00, 0x01, 0x00, 0x01};
    static sockaddr_in dns = address("127.0.0.1", 53);
    // The payload is sent from the stack, as a program sends what it just wrote: the capture
    // cannot fault pages in, so a page the process never touched is captured as empty.
    auto send_once = [] {
        if (fd < 0) fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        char buf[sizeof payload];
        std::memcpy(buf, payload, sizeof payload);
        return sendto(fd, buf, sizeof payload - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0 ? 0 : errno;
    };
    Child subject({send_once,
                   [] {
                       unsigned char buf[sizeof query];
                       std::memcpy(buf, query, sizeof query);
                       return sendto(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&dns), sizeof dns) >= 0 ? 0
                                                                                                            : errno;
                   },
                   send_once});
    object().set_pid("agent_descendants", subject.pid());
    EXPECT_EQ(subject.step(), 0);
    auto sends = object().take_sends();
    ASSERT_EQ(sends.size(), 1u);
    ASSERT_EQ(sends[0].size(), 4140u);
    hv_send_event s;
    std::memcpy(&s, sends[0].data(), sizeof s);
    EXPECT_EQ(s.type, 30u);
    EXPECT_EQ(s.pid, static_cast<uint32_t>(subject.pid()));
    const uint8_t loopback[4] = {0x7F, 0, 0, 1};
    EXPECT_EQ(std::memcmp(s.dest_ip, loopback, 4), 0);
    EXPECT_EQ(s.dest_port, ntohs(to.sin_port));
    ASSERT_EQ(s.payload_len, sizeof payload - 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.payload), s.payload_len), payload);

    EXPECT_EQ(subject.step(), 0);
    auto dns_records = records_of(subject.pid(), 40);
    ASSERT_EQ(dns_records.size(), 1u);
    EXPECT_EQ(text(dns_records[0].path, sizeof dns_records[0].path), "example.com");
    object().take_sends();

    hv_send_key key{static_cast<uint32_t>(subject.pid()), address_key("127.0.0.1")};
    uint8_t one = 1;
    object().update("blocked_sends", &key, &one);
    EXPECT_EQ(subject.step(), EPERM);
    EXPECT_TRUE(object().take_sends().empty()) << "a denied send is not captured";
    subject.wait();
    object().remove("blocked_sends", &key);
    close(receiver);
}

}  // namespace
