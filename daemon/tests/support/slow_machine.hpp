#pragma once
// Limits for waits on a busy machine. A test waits for the event it needs (a log line, a reply)
// up to a limit that holds on a quiet machine; scaled() stretches it by the machine's load, so
// that the same test holds when the whole suite runs beside other builds. Only waits for an event
// are scaled, never a window in which something must not happen.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace hv::test {

// 1 on a quiet machine; 1 + the load average per core (at most 8) on a busy one.
// HV_TEST_SLOW_FACTOR (a number of at least 1) replaces it.
inline double slow_factor() {
    if (const char* set = std::getenv("HV_TEST_SLOW_FACTOR")) {
        char* end = nullptr;
        const double f = std::strtod(set, &end);
        if (end != set && f >= 1) return f;
    }
    double load = 0;
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (::getloadavg(&load, 1) != 1 || cores < 1) return 1;
    return std::clamp(1 + load / static_cast<double>(cores), 1.0, 8.0);
}

// `limit` stretched by slow_factor().
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> limit) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(ms.count()) * slow_factor()));
}

// Asks `done` every `step` until it holds (true) or scaled(`limit`) has passed (false).
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto until = std::chrono::steady_clock::now() + scaled(limit);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(step);
    }
}

}  // namespace hv::test
