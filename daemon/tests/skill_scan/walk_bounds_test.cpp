// The bounds every tree walk of the scanners keeps, whoever made the tree: no other mount is
// entered or read (a bind mount under a folder the user owns shows root's files), and a walk holds
// a bounded number of descriptors however deep the folders go. Each case runs in a child of its
// own: one with a mount namespace of its own, one with few descriptors.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <sys/wait.h>

#include "scanner/skill_scan.hpp"
#include "scanner/supply_chain.hpp"
#include "support/temp.hpp"

namespace hv::scanner::walk_bounds_test {
namespace {

namespace fs = std::filesystem;

// Runs `fn` in a forked child; its return value is the child's exit code (-1: it did not end
// normally).
int in_child(const std::function<int()>& fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int rc = fn();
        std::fflush(nullptr);
        ::_exit(rc);
    }
    int st = 0;
    if (pid < 0 || ::waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(WalkBounds, NoOtherMountIsEnteredOrRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the child binds folders in a mount namespace of its own";
    test::TempDir d;
    const fs::path tree = d / "tree";
    const fs::path secret = d / "secret";
    test::write_file(secret / "config.json", "{\"k\": \"ghp_0123456789abcdefghijklmnopqrstuvwxyzAB\"}\n");
    test::write_file(tree / "own.json", "{\"a\": 1}\n");
    test::write_file(tree / "bound.json", "{\"a\": 2}\n");
    fs::create_directories(tree / "sub");
    const int rc = in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0) return 10;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
        if (::mount(secret.c_str(), (tree / "sub").c_str(), nullptr, MS_BIND, nullptr) != 0) return 12;
        if (::mount((secret / "config.json").c_str(), (tree / "bound.json").c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 13;
        const auto reports = supply_chain::scan_directory(tree);
        if (reports.size() != 1) return 20 + static_cast<int>(std::min<std::size_t>(reports.size(), 9));
        if (reports[0].path != (tree / "own.json").string()) return 30;
        for (const auto& f : skill_surface::collect_files(tree, 5))
            if (f.string().find("/sub/") != std::string::npos) return 31;
        return 0;
    });
    EXPECT_EQ(rc, 0) << "20+n: n reports; 30: another file; 31: a file below the mount listed; 1x: set-up";
}

TEST(WalkBounds, ADeepTreeHoldsFewDescriptors) {
    test::TempDir d;
    fs::path p = d / "tree";
    for (int i = 0; i < 100; ++i) {
        p /= "d";
        test::write_file(p / "x.json", "{\"a\": 1}\n");
    }
    const int rc = in_child([&] {
        std::size_t open_now = 0;
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) open_now += !e.path().empty();
        // Room for the walk's 32 levels and a file, and little more.
        rlimit low {};
        if (::getrlimit(RLIMIT_NOFILE, &low) != 0) return 10;
        low.rlim_cur = open_now + 40;
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 11;
        const auto reports = supply_chain::scan_directory(d / "tree");
        // The files at depths 2 to 32.
        return reports.size() == 31 ? 0 : 20 + static_cast<int>(std::min<std::size_t>(reports.size(), 99));
    });
    EXPECT_EQ(rc, 0) << "20+n: n reports";
}

}  // namespace
}  // namespace hv::scanner::walk_bounds_test
