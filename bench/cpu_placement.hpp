#pragma once
// Placing a benchmark's threads on CPUs of their own, so that a line can show one side's
// throughput on a given number of cores rather than that of every side sharing them.
#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace hv::bench {

// The CPUs this process may use, lowest first (empty when they cannot be read).
inline std::vector<int> usable_cpus() {
    cpu_set_t all;
    CPU_ZERO(&all);
    std::vector<int> out;
    if (::sched_getaffinity(0, sizeof all, &all) != 0) return out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) out.push_back(c);
    return out;
}

// The set of cpus[from, to).
inline cpu_set_t cpu_set_of(const std::vector<int>& cpus, std::size_t from, std::size_t to) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = from; i < to && i < cpus.size(); ++i) CPU_SET(cpus[i], &set);
    return set;
}

// The thread `tid` of this process (0: the calling thread) onto `cpus`.
inline void place_thread(pid_t tid, const cpu_set_t& cpus) { ::sched_setaffinity(tid, sizeof cpus, &cpus); }

// Every thread of process `pid` onto `cpus` (threads it starts later inherit the set from their starter).
inline void place_process(pid_t pid, const cpu_set_t& cpus) {
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') place_thread(static_cast<pid_t>(std::stol(e->d_name)), cpus);
    ::closedir(d);
}

}  // namespace hv::bench
