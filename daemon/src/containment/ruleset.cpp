#include "containment/ruleset.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/utf8.hpp"

extern char** environ;

namespace hv::containment {

namespace fs = std::filesystem;

namespace {

// What is kept of each output stream; the rest is read and dropped so the program never blocks.
constexpr std::size_t kMaxOutput = 256 * 1024;

const fs::path kCgroupRoot = "/sys/fs/cgroup";

// `path` below `prefix`, component by component, or none.
std::optional<fs::path> below(const fs::path& path, const fs::path& prefix) {
    auto p = path.begin();
    for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
        if (q->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *q) return std::nullopt;
    }
    fs::path rest;
    for (; p != path.end(); ++p)
        if (!p->empty()) rest /= *p;
    return rest;
}

unsigned components(const fs::path& p) {
    unsigned n = 0;
    for (const auto& c : p)
        if (!c.empty() && c != "/") ++n;
    return n;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::string nft_cgroup_path(const fs::path& cgroup_path) {
    if (auto rel = below(cgroup_path, kCgroupRoot)) return rel->string();
    return cgroup_path.string();
}

unsigned cgroup_level(const fs::path& cgroup_path, const fs::path& mount) {
    if (!mount.empty())
        if (auto rel = below(cgroup_path, mount)) return components(*rel);
    return components(fs::path(nft_cgroup_path(cgroup_path)));
}

void sort_unique(std::vector<std::string>& addresses) {
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
}

std::string ruleset_text(std::string_view chain, std::string_view nft_path, unsigned level,
                         const std::vector<std::string>& ipv4, const std::vector<std::string>& ipv6) {
    const std::string c(chain);
    const std::string table = "inet halvorin ";
    std::string t;
    // Declared and emptied first, in the same transaction as the rules below.
    t += "add table inet halvorin\n";
    t += "add chain " + table + c + " { type filter hook output priority 0; policy accept; }\n";
    t += "add chain " + table + c + "_filter\n";
    t += "flush chain " + table + c + "\n";
    t += "flush chain " + table + c + "_filter\n";

    t += "table inet halvorin {\n";
    t += "    chain " + c + " {\n";
    t += "        type filter hook output priority 0; policy accept;\n";
    t += "\n";
    t += "        # Match only traffic from this session's cgroup\n";
    t += "        socket cgroupv2 level " + std::to_string(level) + " \"" + std::string(nft_path) + "\" jump " + c +
         "_filter\n";
    t += "    }\n";
    t += "\n";
    t += "    chain " + c + "_filter {\n";
    t += "        # Allow loopback (daemon communication)\n";
    t += "        oifname \"lo\" accept\n";
    t += "        ip daddr 127.0.0.0/8 accept\n";
    t += "        ip6 daddr ::1 accept\n";
    t += "\n";
    t += "        # Allow DNS (UDP + TCP port 53)\n";
    t += "        udp dport 53 accept\n";
    t += "        tcp dport 53 accept\n";
    auto join = [](const std::vector<std::string>& list) {
        std::string out;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i) out += ", ";
            out += list[i];
        }
        return out;
    };
    if (!ipv4.empty()) {
        t += "\n";
        t += "        # Allow LLM provider IPv4 addresses\n";
        t += "        ip daddr { " + join(ipv4) + " } accept\n";
    }
    if (!ipv6.empty()) {
        t += "\n";
        t += "        # Allow LLM provider IPv6 addresses\n";
        t += "        ip6 daddr { " + join(ipv6) + " } accept\n";
    }
    t += "\n";
    t += "        # Default: drop all other egress from contained cgroup\n";
    t += "        log prefix \"halvorin-contain-drop: \" drop\n";
    t += "    }\n";
    t += "}\n";
    return t;
}

Result<ProgramOutput> run_program(const std::string& program, const std::vector<std::string>& args) {
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(Error::os(errno));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int e = errno;
        close_fd(out_pipe[0]);
        close_fd(out_pipe[1]);
        return fail(Error::os(e));
    }

    std::vector<std::string> argv_text;
    argv_text.push_back(program);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Default dispositions and an empty mask, whatever the daemon blocks or ignores.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    if (rc != 0) {
        close_fd(out_pipe[0]);
        close_fd(err_pipe[0]);
        return fail(Error::os(rc));
    }

    ProgramOutput result;
    struct Stream {
        int fd;
        std::string* text;
    };
    Stream streams[2] = {{out_pipe[0], &result.out}, {err_pipe[0], &result.err}};
    char buf[8192];
    for (;;) {
        pollfd fds[2];
        nfds_t n = 0;
        for (auto& s : streams)
            if (s.fd >= 0) fds[n++] = pollfd{s.fd, POLLIN, 0};
        if (n == 0) break;
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            for (auto& s : streams) {
                if (s.fd != fds[i].fd) continue;
                const ssize_t got = ::read(s.fd, buf, sizeof buf);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) {
                    close_fd(s.fd);
                    continue;
                }
                const std::size_t room = kMaxOutput - std::min(kMaxOutput, s.text->size());
                s.text->append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
            }
        }
    }
    for (auto& s : streams) close_fd(s.fd);

    int status = 0;
    for (;;) {
        const pid_t w = ::waitpid(pid, &status, 0);
        if (w == pid) break;
        if (w < 0 && errno == EINTR) continue;
        return fail(Error::os(errno));
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.code = WEXITSTATUS(status);
    } else {
        result.exited = false;
        result.code = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return result;
}

std::string output_text(std::string_view bytes) {
    std::string text = utf8::sanitize(bytes);
    const char* ws = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(ws);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(ws);
    return text.substr(first, last - first + 1);
}

}  // namespace hv::containment
