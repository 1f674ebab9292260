#include "api/routes/spawn.hpp"

#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace hv::api::routes {

ExitStatus ExitStatus::from_wait_status(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.exited = true;
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.exited = false;
        s.signal = WTERMSIG(status);
        s.core_dumped = WCOREDUMP(status);
    }
    return s;
}

std::string ExitStatus::to_string() const {
    if (exited) return "exit status: " + std::to_string(code);
    std::string out = "signal: " + std::to_string(signal);
    if (const char* abbrev = ::sigabbrev_np(signal)) {
        out += " (SIG";
        out += abbrev;
        out += ')';
    }
    if (core_dumped) out += " (core dumped)";
    return out;
}

Result<ExitStatus> run_program(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail(Error::os(EINVAL));
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Only the three standard streams reach the program.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Default dispositions and an empty mask, whatever the daemon blocks or ignores.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(Error::os(rc));

    int status = 0;
    while (true) {
        const pid_t w = ::waitpid(pid, &status, 0);
        if (w == pid) break;
        if (w < 0 && errno == EINTR) continue;
        return fail(Error::os(errno));
    }
    return ExitStatus::from_wait_status(status);
}

CommandRunner default_runner() { return [](const std::vector<std::string>& argv) { return run_program(argv); }; }

}  // namespace hv::api::routes
