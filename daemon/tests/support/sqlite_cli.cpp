#include "support/sqlite_cli.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace hv::test {

namespace {

int run_sqlite3_argv(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool have_sqlite3() { return run_sqlite3_argv({"sqlite3", "-version"}) == 0; }

int run_sqlite3(const std::filesystem::path& db, const std::string& sql) {
    // A busy database (its owner writing) is waited for, as the owner itself waits.
    return run_sqlite3_argv({"sqlite3", "-cmd", ".timeout 5000", db.string(), sql});
}

}  // namespace hv::test
