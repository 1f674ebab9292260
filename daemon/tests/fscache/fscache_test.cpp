#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "common/paths.hpp"
#include "fscache/fscache.hpp"
#include "support/temp.hpp"

namespace fs = std::filesystem;
using namespace hv;

namespace {

struct Advice {
    int fd;
    off_t offset;
    off_t len;
    int advice;
};
std::vector<Advice> g_advice;
int g_advise_result = 0;

int record_advice(int fd, off_t offset, off_t len, int advice) {
    g_advice.push_back({fd, offset, len, advice});
    return g_advise_result;
}

size_t open_fds() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A temporary directory, the advice recorded instead of given.
class Fscache : public ::testing::Test {
protected:
    void SetUp() override {
        g_advice.clear();
        g_advise_result = 0;
        previous_ = fscache::testing::set_advise(&record_advice);
    }
    void TearDown() override {
        fscache::testing::set_advise(previous_);
    }
    fs::path file(const std::string& name, std::string_view bytes) { return tmp_.write(name, bytes); }
    void expect_advised_once() {
        ASSERT_EQ(g_advice.size(), 1u);
        EXPECT_GE(g_advice[0].fd, 0);
        EXPECT_EQ(g_advice[0].offset, 0);
        EXPECT_EQ(g_advice[0].len, 0);
        EXPECT_EQ(g_advice[0].advice, POSIX_FADV_DONTNEED);
    }

    test::TempDir tmp_{"hv-fscache"};
    fs::path dir_ = tmp_.path();
    fscache::testing::AdviseFn previous_ = nullptr;
};

std::string big_text() {
    std::string s;
    for (int i = 0; s.size() < (3u << 20); ++i) s += "line " + std::to_string(i) + " \xC3\xA9\xE2\x82\xAC\n";
    return s;
}

}  // namespace

TEST_F(Fscache, ReadsWholeFilesAndAdvisesAfterwards) {
    struct Case {
        const char* name;
        std::string bytes;
        bool utf8;
    } cases[] = {
        {"empty", "", true},
        {"ascii", "hello\n", true},
        {"utf8", "caf\xC3\xA9 \xF0\x9F\x98\x80", true},
        {"nul", std::string("a\0b", 3), true},
        {"latin1", "caf\xE9", false},
        {"truncated", "ok \xE2\x82", false},
        {"big", big_text(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = file(c.name, c.bytes);

        g_advice.clear();
        auto bytes = fscache::read(p);
        ASSERT_TRUE(bytes) << bytes.error().to_string();
        EXPECT_EQ(*bytes, c.bytes);
        expect_advised_once();

        g_advice.clear();
        auto text = fscache::read_to_string(p);
        if (c.utf8) {
            ASSERT_TRUE(text) << text.error().to_string();
            EXPECT_EQ(*text, c.bytes);
            expect_advised_once();
        } else {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error().to_string(), "stream did not contain valid UTF-8");
            EXPECT_TRUE(g_advice.empty()) << "no advice after a failed read";
        }
    }
}

TEST_F(Fscache, FailedAdviceChangesNothing) {
    const fs::path p = file("f", "content");
    g_advise_result = EBADF;
    auto text = fscache::read_to_string(p);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "content");
    EXPECT_EQ(g_advice.size(), 1u);
}

TEST_F(Fscache, OperatingSystemErrors) {
    fs::create_directory(dir_ / "sub");
    const fs::path sock = dir_ / "sock";
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.string().size(), sizeof addr.sun_path);
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fs::create_symlink(dir_ / "missing", dir_ / "dangling");

    struct Case {
        fs::path path;
        int code;
        const char* text;
    } cases[] = {
        {dir_ / "missing", ENOENT, "No such file or directory (os error 2)"},
        {dir_ / "dangling", ENOENT, "No such file or directory (os error 2)"},
        {dir_ / "missing" / "x", ENOENT, "No such file or directory (os error 2)"},
        {dir_ / "sub", EISDIR, "Is a directory (os error 21)"},
        {sock, ENXIO, "No such device or address (os error 6)"},
    };
    const size_t fds = open_fds();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto text = fscache::read_to_string(c.path);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().os_code(), c.code);
        EXPECT_EQ(text.error().to_string(), c.text);
        auto bytes = fscache::read(c.path);
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error().to_string(), c.text);
    }
    EXPECT_TRUE(g_advice.empty());
    EXPECT_EQ(open_fds(), fds) << "a descriptor was left open";
    ::close(s);
}

TEST_F(Fscache, PermissionDenied) {
    const fs::path p = file("secret", "x");
    fs::permissions(p, fs::perms::none);
    // Root reads every file, so the read runs in a child that has become an ordinary user.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (paths::running_as_root() && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        auto text = fscache::read_to_string(p);
        const bool ok = !text && text.error().to_string() == "Permission denied (os error 13)" && g_advice.empty();
        ::_exit(ok ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 2) GTEST_SKIP() << "cannot change to an ordinary user";
    EXPECT_EQ(WEXITSTATUS(st), 0) << "expected \"Permission denied (os error 13)\" and no advice";
}

// A FIFO without a writer, or a device that never ends, must not hold the caller.
TEST_F(Fscache, RefusesFifosAndDevicesAtOnce) {
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const size_t fds = open_fds();
    for (const fs::path& p : {fifo, fs::path("/dev/zero"), fs::path("/dev/null")}) {
        SCOPED_TRACE(p.string());
        auto pending = std::async(std::launch::async, [p] { return fscache::read(p); });
        if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Let a reader stuck on the FIFO go before failing.
            const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
            FAIL() << "the read blocked";
        }
        auto r = pending.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "not a regular file");
        EXPECT_FALSE(fscache::read_to_string(p));
    }
    EXPECT_TRUE(g_advice.empty());
    EXPECT_EQ(open_fds(), fds);
}

TEST_F(Fscache, FollowsSymlinksAndReadsPastAZeroSize) {
    fscache::testing::set_advise(nullptr);  // the real advice from here on
    const fs::path target = file("target", "via link");
    fs::create_symlink(target, dir_ / "link");
    auto text = fscache::read_to_string(dir_ / "link");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "via link");

    // /proc files report a size of 0 and are read to their end all the same.
    auto smaps = fscache::read_to_string("/proc/self/smaps");
    ASSERT_TRUE(smaps) << smaps.error().to_string();
    EXPECT_GT(smaps->size(), 8192u);
    EXPECT_NE(smaps->find("Rss:"), std::string::npos);
}

TEST_F(Fscache, SizeCapRefusesOneByteMore) {
    const fs::path at_cap = file("at-cap", std::string(1000, 'a'));
    const fs::path over = file("over", std::string(1001, 'a'));
    auto ok = fscache::read_to_string(at_cap, 1000);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 1000u);
    g_advice.clear();
    for (auto r : {fscache::read_to_string(over, 1000), fscache::read(over, 1000), fscache::read(at_cap, 0)}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "file exceeds the size cap");
    }
    EXPECT_TRUE(g_advice.empty());
    // A file that reports size 0 is still stopped at the cap.
    auto proc = fscache::read_to_string("/proc/self/smaps", 100);
    ASSERT_FALSE(proc);
    EXPECT_EQ(proc.error().to_string(), "file exceeds the size cap");
    auto empty = fscache::read_to_string(file("empty", ""), 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
}
