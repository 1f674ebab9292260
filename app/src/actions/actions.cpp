#include "actions/actions.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/digest.hpp"
#include "common/paths.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "daemon/access.hpp"
#include "local/files.hpp"

extern char** environ;

namespace hv::app::actions {

namespace {

using Args = std::vector<json::Value>;
namespace fs = std::filesystem;

constexpr std::string_view kPolicyPath = "/api/v1/policy";
constexpr std::string_view kQuarantineDir = ".halvorin/quarantine";
constexpr std::string_view kOriginSuffix = ".origin";
// Names tried for one quarantined file before giving up.
constexpr unsigned kMaxNameTries = 10000;
// A tool that runs longer than this is ended: a worker is never held for ever.
constexpr std::chrono::minutes kSetupLimit{10};
// Output beyond this is read and dropped, so a chatty tool cannot fill memory.
constexpr size_t kMaxToolOutput = size_t{16} << 20;

std::string action_os_error(int e) { return local::os_text(e); }

long long quarantine_seconds() {
    long long s = time::unix_seconds(time::now());
    return s < 0 ? 0 : s;
}

// Writes the origin record under a temporary name in `dir`; the caller renames it into place.
std::expected<fs::path, int> write_origin_temp(const fs::path& dir, std::string_view original) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        fs::path tmp = dir / (".origin-" + digest::random_hex(6));
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return std::unexpected(errno);
        int err = 0;
        size_t off = 0;
        while (off < original.size() && err == 0) {
            ssize_t n = ::write(fd, original.data() + off, original.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) err = errno;
            else off += static_cast<size_t>(n);
        }
        if (err == 0 && ::fsync(fd) != 0) err = errno;
        if (::close(fd) != 0 && err == 0) err = errno;
        if (err != 0) {
            ::unlink(tmp.c_str());
            return std::unexpected(err);
        }
        return tmp;
    }
    return std::unexpected(EEXIST);
}

int rename_noreplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without RENAME_NOREPLACE: a hard link fails on a taken name just the same.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    if (::unlink(from.c_str()) != 0) {
        int e = errno;
        ::unlink(to.c_str());
        return e;
    }
    return 0;
}

// Reads both pipes until they close; each keeps at most kMaxToolOutput bytes.
void read_both(int out_fd, int err_fd, std::string& out, std::string& err, pid_t pid,
               std::chrono::steady_clock::time_point deadline) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    char buf[65536];
    bool killed = false;
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        int wait_ms = killed ? 1000 : static_cast<int>(std::min<long long>(left.count(), 60'000));
        int pr = ::poll(fds, 2, wait_ms);
        if (pr < 0 && errno == EINTR) continue;
        if (pr < 0) break;
        if (pr == 0) {
            // Killed, yet a grandchild still holds the pipes: stop reading.
            if (killed) break;
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            std::string& sink = *sinks[i];
            size_t room = sink.size() < kMaxToolOutput ? kMaxToolOutput - sink.size() : 0;
            sink.append(buf, std::min(room, static_cast<size_t>(n)));
        }
    }
}

struct ToolRun {
    int status = 0;  // the wait status
    std::string out, err;
};

std::expected<ToolRun, int> run_tool(const std::string& tool, bool search_path) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return std::unexpected(e);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    std::string a0 = tool;
    char setup[] = "setup";
    char all[] = "--all";
    char* argv[] = {a0.data(), setup, all, nullptr};
    pid_t pid = -1;
    int rc = search_path ? ::posix_spawnp(&pid, tool.c_str(), &fa, &attr, argv, environ)
                         : ::posix_spawn(&pid, tool.c_str(), &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return std::unexpected(rc);
    }
    ToolRun run;
    read_both(out_pipe[0], err_pipe[0], run.out, run.err, pid, std::chrono::steady_clock::now() + kSetupLimit);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    run.status = st;
    return run;
}

}  // namespace

bool enforce_switch(std::string_view target) {
    const std::string lower = utf8::to_lower(target);
    for (std::string_view word : {"1", "on", "true", "enable", "enabled"})
        if (lower == word) return true;
    return false;
}

std::expected<void, std::string> policy_apply(std::string_view action, json::Value value) {
    json::Value body = json::Value::object();
    body["action"] = action;
    body["value"] = std::move(value);
    auto r = daemon::http_json("POST", kPolicyPath, &body);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

std::expected<std::string, std::string> apply_action(std::string_view kind, std::string_view target) {
    if (kind == "block_file" || kind == "block_domain") {
        auto r = policy_apply(kind, json::Value(std::string(target)));
        if (!r) return std::unexpected(std::move(r.error()));
        return std::string(kind == "block_file" ? "Blocked file: " : "Blocked domain: ") + std::string(target);
    }
    if (kind == "set_enforce") {
        const bool on = enforce_switch(target);
        auto r = policy_apply("set_enforce", json::Value(on));
        if (!r) return std::unexpected(std::move(r.error()));
        return std::string(on ? "Kernel enforcement turned on" : "Kernel enforcement turned off");
    }
    if (kind == "remove_skill") return quarantine_file(target);
    return std::unexpected("unknown action: " + std::string(kind));
}

std::expected<std::string, std::string> quarantine_file(std::string_view path_text) {
    const std::string path(path_text);
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return std::unexpected("file not found: " + path);
    if (!S_ISREG(st.st_mode)) return std::unexpected("refusing to quarantine non-regular-file: " + path);
    const char* home = std::getenv("HOME");
    if (!home || !*home || !utf8::is_valid(home)) return std::unexpected(std::string("no HOME"));
    const fs::path dir = fs::path(home) / kQuarantineDir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(action_os_error(ec.value()));

    const fs::path source(path);
    std::string name = source.filename().string();
    if (name.empty() || !utf8::is_valid(name)) name = "skill";
    const std::string secs = std::to_string(quarantine_seconds());
    std::error_code abs_ec;
    fs::path original = fs::absolute(source, abs_ec);
    if (abs_ec) original = source;

    auto origin_tmp = write_origin_temp(dir, original.string());
    if (!origin_tmp) return std::unexpected("quarantine failed: " + action_os_error(origin_tmp.error()));
    for (unsigned n = 0; n < kMaxNameTries; ++n) {
        const std::string qname = n == 0 ? secs + "-" + name : secs + "-" + std::to_string(n) + "-" + name;
        const fs::path dest = dir / qname;
        const fs::path origin = dir / (qname + std::string(kOriginSuffix));
        // The record takes its name first, so that a quarantined file can never be overwritten by
        // the record of another (a file "x" and a file "x.origin" quarantined in one second).
        int e = rename_noreplace(*origin_tmp, origin);
        if (e == EEXIST) continue;
        if (e != 0) {
            ::unlink(origin_tmp->c_str());
            return std::unexpected("quarantine failed: " + action_os_error(e));
        }
        e = rename_noreplace(source, dest);
        if (e == 0) return "Quarantined \u2192 " + dest.string();
        // Give the record its temporary name back for the next try (or for removal).
        if (::rename(origin.c_str(), origin_tmp->c_str()) != 0) ::unlink(origin.c_str());
        if (e == EEXIST) continue;
        ::unlink(origin_tmp->c_str());
        return std::unexpected("quarantine failed: " + action_os_error(e));
    }
    ::unlink(origin_tmp->c_str());
    return std::unexpected("quarantine failed: " + action_os_error(EEXIST));
}

std::string setup_tool() {
    for (std::string_view p : {"/usr/bin/hv", "/usr/local/bin/hv"}) {
        const std::string full = paths::sys(p).string();
        struct stat st {};
        if (::stat(full.c_str(), &st) == 0) return full;
    }
    return "hv";
}

std::expected<std::string, std::string> setup_agents() {
    const std::string tool = setup_tool();
    auto run = run_tool(tool, tool == "hv");
    if (!run) return std::unexpected("Couldn't run `" + tool + " setup --all`: " + action_os_error(run.error()));
    std::string out = strip_ansi(run->out);
    if (WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0) return std::string(utf8::trim_white_space(out));
    return std::unexpected("Agent setup failed: " + out + strip_ansi(run->err));
}

std::string strip_ansi(std::string_view bytes) {
    const std::string text = utf8::sanitize(bytes);
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t j = i + 2;
            while (j < text.size() && !((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) ++j;
            i = j < text.size() ? j + 1 : text.size();
            continue;
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

void register_action_commands(Registry& registry) {
    registry.set_body("apply_action", [](const Args& a, CommandEnv&) -> Outcome {
        auto r = apply_action(a[0].get_ref<const std::string&>(), a[1].get_ref<const std::string&>());
        if (!r) return std::unexpected(std::move(r.error()));
        return json::Value(std::move(*r));
    });
    registry.set_body("setup_agents", [](const Args&, CommandEnv&) -> Outcome {
        auto r = setup_agents();
        if (!r) return std::unexpected(std::move(r.error()));
        return json::Value(std::move(*r));
    });
}

}  // namespace hv::app::actions
