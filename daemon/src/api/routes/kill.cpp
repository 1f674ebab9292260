#include "api/routes/kill.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "api/routes/procfs.hpp"
#include "common/agent_detect.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace hv::api::routes {
namespace {

bool is_interpreter(std::string_view name) {
    for (auto n : kInterpreterNames)
        if (n == name) return true;
    return false;
}

// The second white-space separated word of a line.
std::optional<std::string_view> second_word(std::string_view line) {
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    size_t i = 0;
    int word = 0;
    while (i < line.size()) {
        while (i < line.size() && is_ws(line[i])) ++i;
        if (i >= line.size()) break;
        size_t end = i;
        while (end < line.size() && !is_ws(line[end])) ++end;
        if (++word == 2) return line.substr(i, end - i);
        i = end;
    }
    return std::nullopt;
}

// A "Name:" line of /proc/<pid>/status naming an interpreter.
bool status_names_interpreter(uint32_t pid) {
    auto status = procfs::read_file(procfs::pid_file(pid, "status"));
    if (!status) return false;
    std::string_view rest = *status;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.starts_with("Name:")) continue;
        if (auto w = second_word(line); w && is_interpreter(*w)) return true;
    }
    return false;
}

std::string_view sent_message(int sig) {
    return sig == SIGKILL ? "Sent SIGKILL to session process + children" : "Sent SIGTERM to session process + children";
}

}  // namespace

bool is_safe_to_kill(uint32_t pid, std::optional<std::string_view> expected) {
    if (pid < kLowestKillablePid) {
        log::warn("Refusing to kill system PID < 100", {{"pid", pid}});
        return false;
    }
    if (pid > kHighestKillablePid) {
        log::warn("Refusing to kill PID outside the process id range", {{"pid", pid}});
        return false;
    }
    if (pid == static_cast<uint32_t>(::getpid())) {
        log::warn("Refusing to kill self (daemon PID)", {{"pid", pid}});
        return false;
    }
    auto comm = procfs::read_file(procfs::pid_file(pid, "comm"));
    if (!comm) return true;
    // Bytes that are not UTF-8 are replaced, so such a name never equals an expected name.
    const std::string clean = utf8::sanitize(*comm);
    const std::string_view name = procfs::trim_unicode(clean);
    if (name.empty()) return true;
    if (agent_detect::detect_agent_for_pid(pid, name)) return true;
    if (!expected) return true;
    if (name == *expected) return true;
    if (is_interpreter(name)) return true;
    if (status_names_interpreter(pid)) return true;
    log::warn("PID may have been recycled — refusing to kill",
              {{"pid", pid}, {"actual_process", name}, {"expected", *expected}});
    return false;
}

Pidfd::~Pidfd() {
    if (fd_ >= 0) ::close(fd_);
}

Pidfd& Pidfd::operator=(Pidfd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

Pidfd Pidfd::open(uint32_t pid) {
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
    return Pidfd(fd < 0 ? -1 : static_cast<int>(fd));
}

bool Pidfd::send(int sig) const {
    if (fd_ < 0) return false;
    return ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0u) == 0;
}

std::vector<KillTarget> killable_pids(const std::vector<uint32_t>& pids, std::optional<std::string_view> expected,
                                      const RecordedStart& recorded) {
    std::vector<KillTarget> out;
    for (uint32_t pid : pids) {
        const bool in_range = pid >= kLowestKillablePid && pid <= kHighestKillablePid;
        // The pidfd and the first start time are taken before the filter reads the process's
        // name, the second after it: when both agree, the name read was this process's.
        Pidfd fd;
        int open_errno = 0;
        std::optional<uint64_t> before;
        if (in_range) {
            fd = Pidfd::open(pid);
            open_errno = fd.valid() ? 0 : errno;
            before = procfs::start_time(pid);
        }
        if (!is_safe_to_kill(pid, expected)) continue;
        if (!fd.valid() && open_errno != ENOSYS) continue;  // the process is gone: nothing to signal
        const auto after = procfs::start_time(pid);
        if (!before || !after || *before != *after) {
            log::warn("PID changed during the safety check — refusing to kill", {{"pid", pid}});
            continue;
        }
        if (recorded) {
            if (auto want = recorded(pid); want && *want != *after) {
                log::warn("PID no longer names the registered process — refusing to kill",
                          {{"pid", pid}, {"registered_start", *want}, {"actual_start", *after}});
                continue;
            }
        }
        out.push_back(KillTarget{pid, *after, std::move(fd)});
    }
    return out;
}

bool still_same_process(const KillTarget& t) {
    auto now = procfs::start_time(t.pid);
    return now && *now == t.start_time;
}

void signal_pass(const std::vector<KillTarget>& targets, int sig, std::string_view pkill_signal,
                 std::string_view session, const CommandRunner& run) {
    for (const auto& t : targets) {
        if (!still_same_process(t)) {
            log::info("Session process is gone or its PID was reused — not signalled",
                      {{"pid", t.pid}, {"session", session}});
            continue;
        }
        // Children first, while the parent still holds its pid.
        if (run) (void)run({"pkill", std::string(pkill_signal), "-P", std::to_string(t.pid)});
        if (t.fd.valid()) {
            if (still_same_process(t)) (void)t.fd.send(sig);
        } else if (still_same_process(t)) {
            (void)::kill(static_cast<pid_t>(t.pid), sig);
        }
        log::info(sent_message(sig), {{"pid", t.pid}, {"session", session}});
    }
}

}  // namespace hv::api::routes
