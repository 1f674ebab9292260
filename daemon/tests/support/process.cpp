#include "support/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

#include <gtest/gtest.h>

#include "support/net.hpp"
#include "support/temp.hpp"
#include "support/slow_machine.hpp"

extern char** environ;

namespace hv::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Child& Child::operator=(Child&& o) noexcept {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
    return *this;
}

void Child::start(const std::vector<std::string>& argv, int stdout_fd) {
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

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ < 0) return std::nullopt;
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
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

bool Child::running() const {
    if (pid_ <= 0) return false;
    siginfo_t info{};
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

void Child::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }
}

UserProcess::UserProcess(uid_t uid, const std::vector<std::string>& argv, const std::optional<fs::path>& out,
                         const std::vector<std::string>& env) {
    std::vector<std::string> env_text = {"PATH=/usr/bin:/bin", "HOME=/", "LANG=C.UTF-8"};
    for (const auto& e : env) env_text.push_back(e);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = argv.at(0);
    if (program.find('/') == std::string::npos)
        for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"})
            if (::access((dir + argv[0]).c_str(), X_OK) == 0) {
                program = dir + argv[0];
                break;
            }
    const int sink = ::open(out ? out->c_str() : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out && sink >= 0) ::fchown(sink, uid, uid);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(sink, 1);
        ::dup2(sink, 2);
        ::close_range(3, ~0U, 0);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(121);
        // After the drop: a change of credentials clears the parent-death signal.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(122);
        if (::chdir("/") != 0) ::_exit(123);
        ::execve(program.c_str(), args.data(), envp.data());
        ::_exit(127);
    }
    if (sink >= 0) ::close(sink);
}

UserProcess::~UserProcess() { stop(); }

bool UserProcess::running() const {
    if (pid_ <= 0) return false;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

void UserProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

bool wait_gone(uint32_t pid, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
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

std::string python3() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

CommandResult run_command(const std::string& cmd) {
    CommandResult r;
    FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!f) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.output.append(buf, n);
    int st = ::pclose(f);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

QuietRun run_to_null(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    QuietRun run;
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return run;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.max_rss_kib = usage.ru_maxrss;
    return run;
}

ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    ProgramResult r;
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
    for (const auto& entry : env) {
        auto eq = entry.find('=');
        std::string prefix = entry.substr(0, eq) + "=";
        std::erase_if(vars, [&](const std::string& v) { return v.starts_with(prefix); });
        if (eq != std::string::npos) vars.push_back(entry);
    }
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return r;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]), ::close(out[1]);
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    int open_fds = rc == 0 ? 2 : 0;
    while (open_fds > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    if (rc != 0) return r;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

fs::path hv_binary() { return fs::path(HV_BIN_DIR) / "hv"; }

bool become_nobody() { return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0; }

int run_as_nobody(const std::function<int()>& fn) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (!become_nobody()) ::_exit(200);
        int rc = fn();
        std::fflush(nullptr);
        ::_exit(rc);
    }
    int st = 0;
    if (pid < 0 || ::waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool running_as_nobody_rerun() { return std::getenv("HV_TEST_AS_NOBODY") != nullptr; }

ProgramResult rerun_test_as_nobody() {
    ProgramResult out;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info) return out;
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char tmpl[] = "/tmp/hv-nobody-XXXXXX";
    if (!::mkdtemp(tmpl)) return out;
    const std::string tmp = tmpl;
    if (::chown(tmp.c_str(), 65534, 65534) != 0 || ::chmod(tmp.c_str(), 0700) != 0) {
        (void)run_command("rm -rf '" + tmp + "'");
        return out;
    }
    const std::string log = tmp + ".log";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::setenv("TMPDIR", tmp.c_str(), 1);
        ::setenv("HV_TEST_AS_NOBODY", "1", 1);
        if (!become_nobody()) ::_exit(200);
        ::execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int st = 0;
    if (pid > 0 && ::waitpid(pid, &st, 0) == pid) out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    out.out = read_file(log);
    (void)run_command("rm -rf '" + tmp + "' '" + log + "'");
    return out;
}

fs::path daemon_binary() { return fs::path(HV_BIN_DIR) / "halvorin-daemon"; }

std::map<std::string, std::string> DaemonProcess::env_under(const std::filesystem::path& dir,
                                                            const std::filesystem::path& config) {
    return {{"TMPDIR", dir.string()},
            {"HOME", (dir / "home").string()},
            {"HALVORIN_TEST_ROOT", (dir / "root").string()},
            {"HALVORIN_CONFIG", config.string()}};
}

DaemonProcess::DaemonProcess(const fs::path& dir, Options opt) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> env_text;
    // A PATH of the test's own replaces the default one.
    if (!opt.env.contains("PATH")) env_text.push_back("PATH=/usr/bin:/bin");
    for (auto& [k, v] : opt.env) env_text.push_back(k + "=" + v);
    // Daemons of parallel tests must not race for the gateway's fixed port.
    if (!opt.env.contains("HALVORIN_GATEWAY_ADDR")) {
        gateway_port_.emplace();
        env_text.push_back("HALVORIN_GATEWAY_ADDR=" + gateway_port_->addr());
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = daemon_binary().string();
    char* argv[] = {bin.data(), nullptr};
    const bool drop = ::geteuid() == 0 && opt.drop_to_nobody;

    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // Nothing else of the test (stub listeners, client sockets) may live on in the daemon.
        ::close_range(3, ~0U, 0);
        if (::chdir(dir.c_str()) != 0) ::_exit(120);
        if (opt.nofile) {
            const rlimit lim{opt.nofile->first, opt.nofile->second};
            if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(123);
        }
        if (drop && !become_nobody()) ::_exit(121);
        ::execve(bin.c_str(), argv, envp.data());
        ::_exit(122);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_.fd = out[0];
    err_.fd = err[0];
    out_.reader = std::thread([this] { drain(out_); });
    err_.reader = std::thread([this] { drain(err_); });
}

DaemonProcess::~DaemonProcess() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // A grandchild may still hold the pipes open: the readers poll and give up once told to stop.
    wait_ended(std::chrono::seconds(2));
    stopping_ = true;
    for (Stream* s : {&out_, &err_}) {
        if (s->reader.joinable()) s->reader.join();
        ::close(s->fd);
    }
}

void DaemonProcess::drain(Stream& s) {
    char buf[4096];
    while (!stopping_) {
        pollfd p{s.fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        const ssize_t n = ready < 0 ? -1 : ::read(s.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard l(mu_);
        if (n <= 0) break;
        s.text.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
    }
    std::lock_guard l(mu_);
    s.ended = true;
    cv_.notify_all();
}

void DaemonProcess::wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return out_.ended && err_.ended; });
}

std::vector<std::string> DaemonProcess::lines() const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t nl; (nl = out_.text.find('\n', from)) != std::string::npos; from = nl + 1)
        out.push_back(out_.text.substr(from, nl - from));
    return out;
}

std::string DaemonProcess::output() const {
    std::lock_guard l(mu_);
    return out_.text + err_.text;
}

std::size_t DaemonProcess::output_bytes() const {
    std::lock_guard l(mu_);
    return out_.text.size() + err_.text.size();
}

std::optional<std::string> DaemonProcess::wait_for(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + scaled(limit);
    std::unique_lock l(mu_);
    size_t from = 0;  // the start of the first line not yet looked at
    for (;;) {
        for (size_t nl; (nl = out_.text.find('\n', from)) != std::string::npos; from = nl + 1) {
            std::string_view line(out_.text.data() + from, nl - from);
            if (line.find(text) != std::string_view::npos) return std::string(line);
        }
        if (out_.ended) return std::nullopt;
        if (!cv_.wait_until(l, deadline, [&] { return out_.ended || out_.text.find('\n', from) != std::string::npos; }))
            return std::nullopt;
    }
}

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!status_) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = st;
            break;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        ::usleep(5000);
    }
    wait_ended(std::chrono::seconds(2));
    return status_;
}

bool DaemonProcess::alive() {
    if (status_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        return false;
    }
    return true;
}

std::string DaemonProcess::stderr_text() {
    if (!alive()) wait_ended(std::chrono::seconds(2));
    std::lock_guard l(mu_);
    return err_.text;
}

}  // namespace hv::test
