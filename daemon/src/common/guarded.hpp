#pragma once
// The top of a worker thread and of a job posted to a pool: an exception that escapes the work
// is handed to the task panic hook (the crash reporter), logged at ERROR "Worker thread failed"
// with the thread's name and the cause, and the thread goes on. A fault ends one piece of work,
// never the process.
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace hv {

// The cause an escaped exception gives: its what(), or "unknown exception" for one that is no
// std::exception.
std::string exception_text(std::exception_ptr e);

// Logs an exception that escaped the work of `thread` (see above). Never throws.
void log_thread_failure(std::string_view thread, std::exception_ptr e) noexcept;

// Runs `body` until it returns normally; after each escaped exception it is logged and `body`
// runs again (a loop body that failed goes back to its loop). A short pause between tries keeps a
// body that fails at once from filling the log.
template <class F>
void run_guarded(std::string_view thread, F&& body) {
    for (;;) {
        try {
            body();
            return;
        } catch (...) {
            log_thread_failure(thread, std::current_exception());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// A job for a pool whose threads are not ours to guard: runs `job` once; an escaped exception is
// logged and the job ends.
template <class F>
auto guarded_job(std::string_view thread, F job) {
    return [thread, job = std::move(job)]() mutable noexcept {
        try {
            job();
        } catch (...) {
            log_thread_failure(thread, std::current_exception());
        }
    };
}

}  // namespace hv
