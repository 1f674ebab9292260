#pragma once
// Starting outside programs: posix_spawn with an argument vector (never a shell), the program
// looked up on the search path, standard streams shared with the daemon, waited for to the end.
// Blocking: call from the blocking pool, not from an I/O thread.
#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace hv::api::routes {

struct ExitStatus {
    bool exited = true;  // false: ended by a signal
    int code = 0;        // exit code when `exited`
    int signal = 0;      // the signal otherwise
    bool core_dumped = false;

    bool success() const { return exited && code == 0; }
    // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
    std::string to_string() const;
    static ExitStatus from_wait_status(int status);
};

// Runs argv[0] (searched on PATH) with the arguments and waits for it. An error when the
// program cannot be started or waited for (the system's description, "... (os error N)").
Result<ExitStatus> run_program(const std::vector<std::string>& argv);

// The seam through which the routes start programs; tests put a recorder in its place.
using CommandRunner = std::function<Result<ExitStatus>(const std::vector<std::string>& argv)>;
CommandRunner default_runner();

}  // namespace hv::api::routes
