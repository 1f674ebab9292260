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

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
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

// What a record's path field shows for a file's path: the path itself, or, when it does not fit
// in 127 bytes, "…" and its last 124 bytes.
std::string shown_path(const std::string& path) {
    if (path.size() <= 127) return path;
    return "\xE2\x80\xA6" + path.substr(path.size() - 124);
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
             auto path = s.file("secret-name.txt");
             return std::pair{path, path};
         },
         false},
        {"name over 127 bytes, cut like the daemon cuts it", 1,
         [&](const Scratch& s) {
             auto key = file_key(long_name);  // the first 127 bytes
             object().update("blocked_files", &key, &one);
             auto path = s.file(long_name);
             return std::pair{path, shown_path(path)};
         },
         false},
        {"blocked inode through a renamed hard link", 1,
         [&](const Scratch& s) {
             auto target = s.file("inode-target");
             auto key = inode_key(target);
             object().update("blocked_inodes", &key, &one);
             EXPECT_EQ(link(target.c_str(), s.path("renamed-link").c_str()), 0);
             return std::pair{s.path("renamed-link"), s.path("renamed-link")};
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
             return std::pair{inner, inner};
         },
         false},
        {"file outside the allowed directories", 1,
         [&](const Scratch& s) {
             mkdir(s.path("allowed-dir").c_str(), 0755);
             s.file("allowed-dir/inside.txt");
             auto outside = s.file("outside.txt");
             hv_inode_key sentinel{};
             auto key = inode_key(s.path("allowed-dir"));
             object().update("allowed_dir_inodes", &sentinel, &one);
             object().update("allowed_dir_inodes", &key, &one);
             return std::pair{outside, outside};
         },
         false},
        {"unlinking a blocked inode", 3,
         [&](const Scratch& s) {
             auto target = s.file("unlink-me");
             auto key = inode_key(target);
             object().update("blocked_inodes", &key, &one);
             return std::pair{target, target};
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
        for (const char* map : {"blocked_files", "blocked_inodes", "blocked_dir_inodes", "allowed_dir_inodes"}) {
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

    // While the allowed-directory restriction is active, a file inside an allowed directory opens.
    mkdir(scratch.path("allowed-dir").c_str(), 0755);
    plain = scratch.file("allowed-dir/inside.txt");
    hv_inode_key sentinel{};
    auto allowed_key = inode_key(scratch.path("allowed-dir"));
    uint8_t on = 1;
    object().update("allowed_dir_inodes", &sentinel, &on);
    object().update("allowed_dir_inodes", &allowed_key, &on);
    Child inside({[] {
        int fd = open(plain.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        close(fd);
        return 0;
    }});
    object().set_pid("agent_descendants", inside.pid());
    EXPECT_EQ(inside.step(), 0);
    inside.wait();
    object().remove("allowed_dir_inodes", &allowed_key);
    object().remove("allowed_dir_inodes", &sentinel);
    opens = records_of(inside.pid(), 1);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].blocked, 0);
    EXPECT_EQ(text(opens[0].path, sizeof opens[0].path), plain);
}

// The text of the one record of `type` a subject made, or none.
std::optional<std::string> only_path(uint32_t pid, uint32_t type) {
    auto records = records_of(pid, type);
    if (records.size() != 1) {
        ADD_FAILURE() << records.size() << " records of type " << type;
        return std::nullopt;
    }
    const auto& e = records[0];
    EXPECT_LT(strnlen(e.path, sizeof e.path), sizeof e.path) << "the path is NUL-terminated inside its field";
    return text(e.path, sizeof e.path);
}

// Runs one step as a subject and returns the path of its one record of `type`.
std::optional<std::string> path_recorded(uint32_t type, Child::Step step) {
    Child subject({std::move(step)});
    object().set_pid("agent_descendants", subject.pid());
    int err = subject.step();
    subject.wait();
    EXPECT_EQ(err, 0);
    return only_path(subject.pid(), type);
}

int open_close(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    close(fd);
    return 0;
}

void make_file(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    (void)!write(fd, "x", 1);
    close(fd);
}

TEST(KernelObjectLsm, OpenRecordsCarryTheFilesPath) {
    REQUIRE_LSM();
    // In the guest /tmp and /root are tmpfs mounts, /etc is on the root file system.
    const std::string long_path =
        "/tmp/hv-guest/" + std::string(200, 'L') + "/" + std::string(81, 'f') + ".txt";  // 300 bytes
    ASSERT_EQ(long_path.size(), 300u);
    make_file("/tmp/hv-guest/a/b.txt");
    make_file("/root/.ssh/id_rsa");
    make_file(long_path);
    struct Row {
        std::string path;
        int flags;
        uint32_t type;
        std::string shown;
    };
    const Row rows[] = {
        {"/tmp/hv-guest/a/b.txt", O_RDONLY, 1, "/tmp/hv-guest/a/b.txt"},
        {"/root/.ssh/id_rsa", O_RDONLY, 1, "/root/.ssh/id_rsa"},
        {"/etc/passwd", O_RDONLY, 1, "/etc/passwd"},
        {"/tmp/hv-guest/a/b.txt", O_WRONLY, 5, "/tmp/hv-guest/a/b.txt"},
        {"/root/.ssh/id_rsa", O_RDWR, 5, "/root/.ssh/id_rsa"},
        {long_path, O_RDONLY, 1, "\xE2\x80\xA6" + long_path.substr(300 - 124)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path + " flags " + std::to_string(r.flags));
        static const Row* row;
        row = &r;
        EXPECT_EQ(path_recorded(r.type, [] { return open_close(row->path, row->flags); }), r.shown);
    }
    std::filesystem::remove_all("/tmp/hv-guest");
    std::filesystem::remove_all("/root/.ssh");
}

TEST(KernelObjectLsm, CreateRenameAndUnlinkRecordsCarryTheFilesPath) {
    REQUIRE_LSM();
    for (std::string dir : {"/root/hv", "/tmp/hv-guest/c"}) {
        SCOPED_TRACE(dir);
        std::filesystem::create_directories(dir);
        static std::string x, y;
        x = dir + "/x.txt";
        y = dir + "/y.txt";
        Child subject({
            [] { return open_close(x, O_CREAT | O_WRONLY); },
            [] { return rename(x.c_str(), y.c_str()) == 0 ? 0 : errno; },
            [] { return rename(y.c_str(), x.c_str()) == 0 ? 0 : errno; },
            [] { return unlink(x.c_str()) == 0 ? 0 : errno; },
        });
        object().set_pid("agent_descendants", subject.pid());
        for (int i = 0; i < 4; ++i) EXPECT_EQ(subject.step(), 0) << "step " << i;
        subject.wait();
        auto events = object().take_events();
        std::vector<std::string> created, renamed, deleted;
        for (const auto& e : events) {
            if (e.pid != static_cast<uint32_t>(subject.pid())) continue;
            std::string p = text(e.path, sizeof e.path);
            if (e.type == 2) created.push_back(p);
            if (e.type == 4) renamed.push_back(p);
            if (e.type == 3) deleted.push_back(p);
        }
        EXPECT_EQ(created, std::vector<std::string>{x});
        EXPECT_EQ(renamed, (std::vector<std::string>{x, y})) << "a rename shows the old path";
        EXPECT_EQ(deleted, std::vector<std::string>{x});
        std::filesystem::remove_all(dir);
    }
    std::filesystem::remove_all("/tmp/hv-guest");
}

// Paths the record cannot hold whole, or that only the kernel can name: each record keeps its
// text inside the field, and the end of the path where the path is known.
TEST(KernelObjectLsm, AwkwardPathsStayInsideTheField) {
    REQUIRE_LSM();
    namespace fs = std::filesystem;
    const std::string base = "/tmp/hv-guest";
    const std::string ellipsis = "\xE2\x80\xA6";

    // 4,096 bytes: 16 directories of 250 bytes below /tmp/hv-guest/deep and a 61-byte name.
    static std::string deep_dir;
    deep_dir = base + "/deep";
    for (int i = 0; i < 16; ++i) deep_dir += "/" + std::string(250, static_cast<char>('a' + i));
    static int deep_fd;
    {
        // Longer than a path the system calls take: made one directory at a time.
        fs::create_directories(base + "/deep");
        int fd = open((base + "/deep").c_str(), O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < 16 && fd >= 0; ++i) {
            std::string name(250, static_cast<char>('a' + i));
            mkdirat(fd, name.c_str(), 0755);
            int next = openat(fd, name.c_str(), O_DIRECTORY | O_CLOEXEC);
            close(fd);
            fd = next;
        }
        ASSERT_GE(fd, 0);
        deep_fd = fd;
    }
    static const std::string deep_name = std::string(57, 'z') + ".txt";
    const std::string deep_path = deep_dir + "/" + deep_name;
    ASSERT_EQ(deep_path.size(), 4096u);
    {
        int fd = openat(deep_fd, deep_name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }

    // 200 components.
    static int many_fd;
    std::string many_path = base + "/many";
    {
        fs::create_directories(many_path);
        int fd = open(many_path.c_str(), O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < 200 && fd >= 0; ++i) {
            mkdirat(fd, "d", 0755);
            int next = openat(fd, "d", O_DIRECTORY | O_CLOEXEC);
            close(fd);
            fd = next;
            many_path += "/d";
        }
        ASSERT_GE(fd, 0);
        many_fd = fd;
        many_path += "/f.txt";
    }

    // A newline, invalid UTF-8 and "…" in names.
    static std::string odd_dir, odd_file;
    odd_dir = base + "/odd\nname\xff\xfe" + ellipsis;
    odd_file = odd_dir + "/x\ny" + ellipsis + ".txt";
    make_file(odd_file);

    // A bind mount of /tmp/hv-guest/a at /tmp/hv-guest/bound.
    make_file(base + "/a/b.txt");
    fs::create_directories(base + "/bound");
    ASSERT_EQ(mount((base + "/a").c_str(), (base + "/bound").c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);

    // One file system (a tmpfs) seen only through binds of two of its subdirectories, its own
    // mount gone: a walk from a file below the second may be made through the first, whose root
    // it never meets.
    static std::string split_a, split_b;
    fs::create_directories(base + "/whole");
    ASSERT_EQ(mount("tmpfs", (base + "/whole").c_str(), "tmpfs", 0, nullptr), 0) << strerror(errno);
    fs::create_directories(base + "/whole/s1");
    fs::create_directories(base + "/whole/s2");
    split_a = base + "/split-a";
    split_b = base + "/split-b";
    fs::create_directories(split_a);
    fs::create_directories(split_b);
    ASSERT_EQ(mount((base + "/whole/s1").c_str(), split_a.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount((base + "/whole/s2").c_str(), split_b.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    ASSERT_EQ(umount((base + "/whole").c_str()), 0) << strerror(errno);
    make_file(split_b + "/old.txt");
    make_file(split_b + "/gone.txt");
    // The path itself, or "…" and the end of the file's path within its file system ("/s2/x"):
    // never a path, marked whole, that names another place.
    auto here_or_cut = [&](std::string path) {
        return [path, ellipsis](const std::string& got) {
            if (got == path) return;
            ASSERT_GT(got.size(), ellipsis.size()) << got;
            EXPECT_EQ(got.substr(0, ellipsis.size()), ellipsis) << got;
            EXPECT_EQ(got.substr(ellipsis.size()), "/s2/" + fs::path(path).filename().string()) << got;
        };
    };

    // A deleted file still open, and a file in a directory removed since.
    static std::string doomed, gone_dir;
    doomed = base + "/doomed.txt";
    make_file(doomed);
    gone_dir = base + "/gone";
    make_file(gone_dir + "/f.txt");

    struct Row {
        const char* what;
        uint32_t type;
        Child::Step step;
        std::function<void(const std::string&)> check;
    };
    auto is = [](std::string want) { return [want](const std::string& got) { EXPECT_EQ(got, want); }; };
    auto tail_of = [&](std::string path) {
        return [path, ellipsis](const std::string& got) {
            ASSERT_GT(got.size(), ellipsis.size());
            EXPECT_EQ(got.substr(0, ellipsis.size()), ellipsis) << got;
            const std::string kept = got.substr(ellipsis.size());
            EXPECT_LE(kept.size(), 124u);
            EXPECT_EQ(path.substr(path.size() - kept.size()), kept) << "the end of the path";
        };
    };
    const Row rows[] = {
        {"open, 4,096-byte path", 1,
         [] {
             int fd = openat(deep_fd, deep_name.c_str(), O_RDONLY | O_CLOEXEC);
             if (fd < 0) return errno;
             close(fd);
             return 0;
         },
         is(ellipsis + deep_path.substr(4096 - 124))},
        {"create, 4,096-byte path", 2,
         [] {
             int fd = openat(deep_fd, "new.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
             if (fd < 0) return errno;
             close(fd);
             return 0;
         },
         is(ellipsis + (deep_dir + "/new.txt").substr(deep_dir.size() + 8 - 124))},
        {"open, 200 components", 1,
         [] {
             int fd = openat(many_fd, "f.txt", O_CREAT | O_RDONLY | O_CLOEXEC, 0644);
             if (fd < 0) return errno;
             close(fd);
             return 0;
         },
         tail_of(many_path)},
        {"unlink, 200 components", 3, [] { return unlinkat(many_fd, "f.txt", 0) == 0 ? 0 : errno; }, tail_of(many_path)},
        {"open, odd names", 1, [] { return open_close(odd_file, O_RDONLY); }, is(odd_file)},
        {"unlink, odd names", 3, [] { return unlink(odd_file.c_str()) == 0 ? 0 : errno; }, is(odd_file)},
        {"open through a bind mount", 1, [] { return open_close("/tmp/hv-guest/bound/b.txt", O_RDONLY); },
         is("/tmp/hv-guest/bound/b.txt")},
        {"create through a bind mount", 2, [] { return open_close("/tmp/hv-guest/bound/new.txt", O_CREAT | O_WRONLY); },
         [](const std::string& got) {
             EXPECT_TRUE(got == "/tmp/hv-guest/bound/new.txt" || got == "/tmp/hv-guest/a/new.txt") << got;
         }},
        {"create below a bind of a subdirectory", 2,
         [] { return open_close(split_b + "/new.txt", O_CREAT | O_WRONLY); }, here_or_cut(split_b + "/new.txt")},
        {"unlink below a bind of a subdirectory", 3, [] { return unlink((split_b + "/gone.txt").c_str()) == 0 ? 0 : errno; },
         here_or_cut(split_b + "/gone.txt")},
        {"rename below a bind of a subdirectory", 4,
         [] { return rename((split_b + "/old.txt").c_str(), (split_b + "/renamed.txt").c_str()) == 0 ? 0 : errno; },
         here_or_cut(split_b + "/old.txt")},
        {"reopen of a deleted file", 1,
         [] {
             int fd = open(doomed.c_str(), O_RDONLY | O_CLOEXEC);
             if (fd < 0) return errno;
             unlink(doomed.c_str());
             int again = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
             close(fd);
             if (again < 0) return errno;
             close(again);
             return 0;
         },
         is(doomed + " (deleted)")},
        {"reopen of a file whose directory is gone", 1,
         [] {
             int fd = open((gone_dir + "/f.txt").c_str(), O_RDONLY | O_CLOEXEC);
             if (fd < 0) return errno;
             unlink((gone_dir + "/f.txt").c_str());
             rmdir(gone_dir.c_str());
             int again = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
             close(fd);
             if (again < 0) return errno;
             close(again);
             return 0;
         },
         [](const std::string& got) { EXPECT_EQ(got.rfind(gone_dir + "/f.txt", 0), 0u) << got; }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Child subject({r.step});
        object().set_pid("agent_descendants", subject.pid());
        EXPECT_EQ(subject.step(), 0);
        subject.wait();
        // The last record of the type: a reopen opens the file itself first.
        std::vector<std::string> paths;
        for (const auto& e : records_of(subject.pid(), r.type)) {
            EXPECT_LT(strnlen(e.path, sizeof e.path), sizeof e.path);
            paths.push_back(text(e.path, sizeof e.path));
        }
        ASSERT_FALSE(paths.empty());
        r.check(paths.back());
    }
    close(deep_fd);
    close(many_fd);
    umount((base + "/bound").c_str());
    umount(split_a.c_str());
    umount(split_b.c_str());
    fs::remove_all(base);
}

// The stand-ins for a kernel that refuses bpf_d_path, loaded as a second object of their own.
TEST(KernelObjectLsm, BaseNameTwinsDenyAlikeAndRecordTheBaseName) {
    REQUIRE_LSM();
    LoadedObject twins(hv::test::FileOpenPrograms::BaseName);
    ASSERT_TRUE(twins.loaded() && twins.lsm_loaded()) << twins.error();
    ASSERT_TRUE(twins.attach_failures().empty()) << twins.attach_failures()[0];
    const auto& attached = twins.attached();
    for (const char* name : {"halvorin_file_open_basename", "halvorin_file_open_contained_basename",
                             "halvorin_inode_create_basename", "halvorin_inode_unlink_basename",
                             "halvorin_inode_rename_basename"})
        EXPECT_NE(std::find(attached.begin(), attached.end(), name), attached.end()) << name;
    for (const char* name : {"halvorin_file_open", "halvorin_inode_create", "halvorin_inode_unlink", "halvorin_inode_rename"})
        EXPECT_EQ(std::find(attached.begin(), attached.end(), name), attached.end()) << name;
    EXPECT_EQ(attached.size(), 18u);
    twins.set_config(1, 0, 1, 1);
    uint32_t zero = 0, self = getpid();
    twins.update("daemon_pid_map", &zero, &self);

    Scratch scratch;
    static std::string blocked, plain;
    blocked = scratch.file("twin-secret.txt");
    plain = scratch.file("twin-plain.txt");
    auto key = file_key("twin-secret.txt");
    uint8_t one = 1;
    twins.update("blocked_files", &key, &one);
    Child subject({[] { return open_close(blocked, O_RDONLY); }, [] { return open_close(plain, O_RDONLY); }});
    twins.set_pid("agent_descendants", subject.pid());
    EXPECT_EQ(subject.step(), EPERM);
    EXPECT_EQ(subject.step(), 0);
    subject.wait();
    std::vector<std::pair<std::string, int>> opens;
    for (const auto& e : twins.take_events())
        if (e.pid == static_cast<uint32_t>(subject.pid()) && e.type == 1)
            opens.emplace_back(text(e.path, sizeof e.path), e.blocked);
    EXPECT_EQ(opens, (std::vector<std::pair<std::string, int>>{{"twin-secret.txt", 1}, {"twin-plain.txt", 0}}));

    // Create, unlink and rename deny alike and record the base name.
    static std::string dir;
    dir = scratch.file("twin-dir-marker.txt");
    dir = std::filesystem::path(dir).parent_path().string();
    for (const char* name : {"twin-new-secret.txt", "twin-del-secret.txt", "twin-ren-secret.txt"}) {
        auto k = file_key(name);
        twins.update("blocked_files", &k, &one);
    }
    static std::string del_blocked, del_plain, ren_blocked, ren_plain;
    del_blocked = scratch.file("twin-del-secret.txt");
    del_plain = scratch.file("twin-del-plain.txt");
    ren_blocked = scratch.file("twin-ren-secret.txt");
    ren_plain = scratch.file("twin-ren-plain.txt");
    Child files({[] { return open_close(dir + "/twin-new-secret.txt", O_CREAT | O_WRONLY); },
                 [] { return open_close(dir + "/twin-new-plain.txt", O_CREAT | O_WRONLY); },
                 [] { return unlink(del_blocked.c_str()) == 0 ? 0 : errno; },
                 [] { return unlink(del_plain.c_str()) == 0 ? 0 : errno; },
                 [] { return rename(ren_blocked.c_str(), (dir + "/twin-ren-out.txt").c_str()) == 0 ? 0 : errno; },
                 [] { return rename(ren_plain.c_str(), (dir + "/twin-ren-out.txt").c_str()) == 0 ? 0 : errno; }});
    twins.set_pid("agent_descendants", files.pid());
    for (int expected : {EPERM, 0, EPERM, 0, EPERM, 0}) EXPECT_EQ(files.step(), expected);
    files.wait();
    std::vector<std::tuple<uint32_t, std::string, int>> changes;
    for (const auto& e : twins.take_events())
        if (e.pid == static_cast<uint32_t>(files.pid()) && e.type >= 2 && e.type <= 4)
            changes.emplace_back(e.type, text(e.path, sizeof e.path), e.blocked);
    EXPECT_EQ(changes, (std::vector<std::tuple<uint32_t, std::string, int>>{{2, "twin-new-secret.txt", 1},
                                                                            {2, "twin-new-plain.txt", 0},
                                                                            {3, "twin-del-secret.txt", 1},
                                                                            {3, "twin-del-plain.txt", 0},
                                                                            {4, "twin-ren-secret.txt", 1},
                                                                            {4, "twin-ren-plain.txt", 0}}));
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
