#pragma once
// Test helpers of the route tests: a fake /proc under HALVORIN_TEST_ROOT and child processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/paths.hpp"

extern char** environ;

namespace hv::test {

namespace fs = std::filesystem;

inline fs::path make_temp_dir(std::string_view stem = "hv-routes") {
    std::string tmpl = (paths::temp_dir() / (std::string(stem) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) return {};
    return tmpl;
}

inline void write_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Points the fixed system paths at a temporary root for the life of the object.
class FakeRoot {
public:
    FakeRoot() {
        if (const char* old = std::getenv("HALVORIN_TEST_ROOT")) saved_ = old;
        root_ = make_temp_dir("hv-root");
        ::setenv("HALVORIN_TEST_ROOT", root_.c_str(), 1);
    }
    ~FakeRoot() {
        if (saved_) ::setenv("HALVORIN_TEST_ROOT", saved_->c_str(), 1);
        else ::unsetenv("HALVORIN_TEST_ROOT");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }
    // Lets the readers under the root see the real /proc.
    void use_real_proc() const { fs::create_symlink("/proc", root_ / "proc"); }
    fs::path proc(uint32_t pid) const { return root_ / "proc" / std::to_string(pid); }
    void file(uint32_t pid, std::string_view leaf, std::string_view bytes) const { write_file(proc(pid) / leaf, bytes); }
    void link(uint32_t pid, std::string_view leaf, const std::string& target) const {
        fs::create_directories(proc(pid));
        fs::create_symlink(target, proc(pid) / leaf);
    }
    // A process with a name, a parent and a start time.
    void process(uint32_t pid, std::string_view comm, uint32_t ppid, uint64_t start = 1000) const {
        file(pid, "comm", std::string(comm) + "\n");
        file(pid, "status", "Name:\t" + std::string(comm) + "\nPPid:\t" + std::to_string(ppid) + "\n");
        std::string stat = std::to_string(pid) + " (" + std::string(comm) + ") S " + std::to_string(ppid);
        for (int f = 5; f <= 21; ++f) stat += " 0";
        stat += " " + std::to_string(start) + " 0 0\n";
        file(pid, "stat", stat);
    }

private:
    fs::path root_;
    std::optional<std::string> saved_;
};

// A child process started with posix_spawn; killed and reaped when the object goes.
class Child {
public:
    Child() = default;
    explicit Child(const std::vector<std::string>& argv, int stdout_fd = -1) { start(argv, stdout_fd); }
    ~Child() { stop(); }
    Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
    Child& operator=(Child&& o) noexcept {
        stop();
        pid_ = o.pid_;
        o.pid_ = -1;
        return *this;
    }

    void start(const std::vector<std::string>& argv, int stdout_fd = -1) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
        pid_t pid = -1;
        if (::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) pid_ = pid;
        posix_spawn_file_actions_destroy(&fa);
    }
    pid_t pid() const { return pid_; }
    uint32_t upid() const { return static_cast<uint32_t>(pid_); }
    // Waits for the child's end (at most `timeout`); the raw wait status, or none.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (pid_ < 0) return std::nullopt;
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            int st = 0;
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return st;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }
    // True while the child has not ended (it is not reaped here).
    bool running() const { return pid_ > 0 && probe(); }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }

private:
    bool probe() const {
        siginfo_t info{};
        info.si_pid = 0;
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
        return info.si_pid == 0;
    }
    pid_t pid_ = -1;
};

// True when a pid has gone (no process, or a zombie), polling up to `timeout`.
inline bool wait_gone(uint32_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        // Reap it when it became ours (the test is a subreaper).
        int st = 0;
        ::waitpid(static_cast<pid_t>(pid), &st, WNOHANG);
        if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string s((std::istreambuf_iterator<char>(stat)), {});
        auto close = s.rfind(')');
        if (close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

inline std::string python3() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

}  // namespace hv::test
