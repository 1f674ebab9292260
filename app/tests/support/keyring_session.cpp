#include "keyring_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/process.hpp"

extern char** environ;

namespace hv::app::test {

namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "hv-test-keyring-password";

void kill_and_reap(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// The program's path on PATH, or the name itself.
std::string find_tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string full = dirs.substr(start, end - start) + "/" + name;
        if (::access(full.c_str(), X_OK) == 0) return full;
        start = end + 1;
    }
    return name;
}

// Starts argv with `in_fd` as standard input (or /dev/null), `fd3` as descriptor 3, and its
// standard output discarded, standard error to `log` (or discarded); `env` replaces the
// environment when not empty.
pid_t start(const std::vector<std::string>& argv, int in_fd, int fd3, const std::vector<std::string>& env,
            const std::string& log = "/dev/null") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), env.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

std::string first_line(int fd, std::chrono::milliseconds limit) {
    std::string s;
    auto until = std::chrono::steady_clock::now() + limit;
    char c;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') return s;
        s.push_back(c);
    }
    return {};
}

}  // namespace

std::vector<std::string> KeyringSession::env() const {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string v(*e);
        if (v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 || v.rfind("HOME=", 0) == 0 ||
            v.rfind("XDG_DATA_HOME=", 0) == 0 || v.rfind("XDG_RUNTIME_DIR=", 0) == 0 || v.rfind("DISPLAY=", 0) == 0)
            continue;
        out.push_back(std::move(v));
    }
    out.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    out.push_back("HOME=" + (dir_.path() / "home").string());
    out.push_back("XDG_DATA_HOME=" + (dir_.path() / "data").string());
    out.push_back("XDG_RUNTIME_DIR=" + (dir_.path() / "run").string());
    return out;
}

KeyringSession::KeyringSession() {
    for (const char* tool : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool"})
        if (hv::test::run_command(std::string("command -v ") + tool + " >/dev/null").status != 0) {
            problem_ = std::string(tool) + " is not installed (scripts/install-deps.sh desktop)";
            return;
        }
    for (const char* sub : {"home", "data", "run"}) std::filesystem::create_directories(dir_.path() / sub);
    ::chmod((dir_.path() / "run").c_str(), 0700);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        problem_ = "pipe failed";
        return;
    }
    // A bus of our own without service activation: nothing but the daemon started below can
    // take the Secret Service name (a probe would otherwise start a second, locked keyring).
    const fs::path config = dir_.path() / "bus.conf";
    hv::test::write_file(config, "<busconfig><type>session</type><listen>unix:dir=" + dir_.path().string() +
                                     "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                     "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                     "<allow own=\"*\"/></policy></busconfig>\n");
    bus_pid_ = start({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=3"},
                     -1, p[1], {});
    ::close(p[1]);
    if (bus_pid_ > 0) address_ = first_line(p[0], std::chrono::seconds(10));
    ::close(p[0]);
    if (address_.empty()) {
        problem_ = "the session bus did not start";
        return;
    }
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        problem_ = "pipe failed";
        return;
    }
    const std::string log = (dir_.path() / "keyring.log").string();
    keyring_pid_ =
        start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, in[0], -1, env(), log);
    ::close(in[0]);
    (void)!::write(in[1], kPassword, std::char_traits<char>::length(kPassword));
    ::close(in[1]);
    if (keyring_pid_ <= 0) {
        problem_ = "gnome-keyring-daemon did not start";
        return;
    }
    // Ready once an item can be stored in the default collection.
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i) {
        ready = store("hv-keyring-probe", "probe", "x");
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ready) {
        problem_ = "the keyring did not answer on the session bus: " + hv::test::read_file(log);
        return;
    }
    hv::test::run_program({find_tool("secret-tool"), "clear", "service", "hv-keyring-probe", "username", "probe"}, env());
    env_bus_ = std::make_unique<hv::test::EnvGuard>("DBUS_SESSION_BUS_ADDRESS", address_);
}

KeyringSession::~KeyringSession() {
    env_bus_.reset();
    kill_and_reap(keyring_pid_);
    kill_and_reap(bus_pid_);
}

std::optional<std::string> KeyringSession::lookup(const std::string& service, const std::string& user) const {
    auto r = hv::test::run_program({find_tool("secret-tool"), "lookup", "service", service, "username", user}, env());
    if (r.status != 0) return std::nullopt;
    return r.out;
}

bool KeyringSession::store(const std::string& service, const std::string& user, const std::string& secret) const {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    std::vector<std::string> argv = {"secret-tool", "store", "--label=test", "service", service, "username", user};
    pid_t pid = start(argv, in[0], -1, env());
    ::close(in[0]);
    (void)!::write(in[1], secret.data(), secret.size());
    ::close(in[1]);
    if (pid <= 0) return false;
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

bool KeyringSession::lock() const {
    auto r = hv::test::run_program({find_tool("gdbus"), "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                                    "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                                    "[objectpath '/org/freedesktop/secrets/collection/login']"},
                                   env());
    return r.status == 0;
}

}  // namespace hv::app::test
