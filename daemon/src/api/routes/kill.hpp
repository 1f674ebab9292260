#pragma once
// Ending a session's processes: the safety filter, and the signal passes that reach each
// process through a pidfd and only while its start time still names the same process.
//
// A pid may be handed to another program between the moment a session registered it and the
// moment it is signalled (also between the polite pass and the forceful one). Every pid that
// passes the filter is held as a pidfd together with its start time; before each step of a pass
// the start time is read again, and a pid whose start time changed is left alone, its children
// included (`pkill -P` names children by the parent's pid, so it runs only while the parent is
// still the same process, and before the parent is signalled: once a parent has exited its
// children belong to another process and its pid may name another process).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/routes/spawn.hpp"

namespace hv::api::routes {

// The interpreters whose processes run an agent under their own name.
inline constexpr std::string_view kInterpreterNames[] = {"bun", "node", "ruby", "deno", "python", "python3"};
inline constexpr uint32_t kLowestKillablePid = 100;
inline constexpr uint32_t kHighestKillablePid = 2147483647;

// The safety filter, in this order: pids below 100, above 2,147,483,647 and the daemon's own are
// refused; an unreadable or empty /proc/<pid>/comm, a recognised agent, no expected name, the
// expected name itself or an interpreter (by comm or by the "Name:" line of status) is allowed;
// anything else is refused as a recycled pid. `expected` is the session's actor, none when no
// session was read.
bool is_safe_to_kill(uint32_t pid, std::optional<std::string_view> expected);

// An owned pidfd (or -1).
class Pidfd {
public:
    Pidfd() = default;
    explicit Pidfd(int fd) : fd_(fd) {}
    ~Pidfd();
    Pidfd(Pidfd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Pidfd& operator=(Pidfd&& o) noexcept;
    Pidfd(const Pidfd&) = delete;
    Pidfd& operator=(const Pidfd&) = delete;

    // pidfd_open(pid); an invalid handle with errno set when it fails.
    static Pidfd open(uint32_t pid);
    bool valid() const { return fd_ >= 0; }
    int get() const { return fd_; }
    // pidfd_send_signal; false when the process is gone or may not be signalled.
    bool send(int sig) const;

private:
    int fd_ = -1;
};

// One process of a session that may be signalled.
struct KillTarget {
    uint32_t pid = 0;
    uint64_t start_time = 0;
    Pidfd fd;  // invalid only where the kernel offers no pidfds
};

// The start time a session recorded for one of its pids when it registered it; none when
// nothing was recorded.
using RecordedStart = std::function<std::optional<uint64_t>(uint32_t pid)>;

// The kill list: each pid, in order, that passes is_safe_to_kill, is still running, kept its start
// time across the check and (when one was recorded) still has the recorded start time.
std::vector<KillTarget> killable_pids(const std::vector<uint32_t>& pids, std::optional<std::string_view> expected,
                                      const RecordedStart& recorded);

// True when the pid still names the process of the target.
bool still_same_process(const KillTarget& t);

// One pass over the kill list, in order: for each target still the same process, `pkill -<sig>
// -P <pid>` for its direct children, then `sig` to the process itself through its pidfd, and an
// INFO line. `pkill_signal` is the signal argument of pkill ("-TERM", "-9").
void signal_pass(const std::vector<KillTarget>& targets, int sig, std::string_view pkill_signal,
                 std::string_view session, const CommandRunner& run);

}  // namespace hv::api::routes
