#pragma once
// Panics: internal errors the daemon cannot recover from.
//
//   HV_PANIC("queue state lost");   // throws hv::Panic with the call's location and a backtrace
//
// A Panic that escapes a task (or any exception that does) is handed to the task panic hook
// before the task's failure is logged; the crash reporter sets that hook at start-up. A Panic
// that escapes a thread ends the process through std::terminate, as any exception does.
#include <cstddef>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace hv {

class Panic : public std::exception {
public:
    static constexpr std::size_t kMaxFrames = 128;

    // Captures the return addresses of the throwing thread's stack here, at the throw.
    explicit Panic(std::string text, std::source_location where = std::source_location::current());

    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const { return text_; }
    const std::source_location& where() const { return where_; }
    // The stack at the throw, innermost first.
    void* const* frames() const { return frames_; }
    std::size_t frame_count() const { return frame_count_; }

private:
    std::string text_;
    std::source_location where_;
    void* frames_[kMaxFrames];
    std::size_t frame_count_ = 0;
};

}  // namespace hv

#define HV_PANIC(text) throw ::hv::Panic((text), std::source_location::current())

namespace hv::panic {

// Called with the exception that escaped a task started by async::spawn, on the thread that ran
// it, before the task's failure is logged. It must not throw.
using TaskPanicHook = void (*)(std::exception_ptr);

// Replaces the hook (nullptr: none). Any thread.
void set_task_panic_hook(TaskPanicHook hook);
// Hands `e` to the hook when one is set.
void report_task_panic(std::exception_ptr e) noexcept;

// Gives the calling thread an alternate signal stack (kept until the thread ends), so that a
// fatal-signal handler can run after a stack overflow. Idempotent per thread.
void prepare_thread_for_signals() noexcept;

}  // namespace hv::panic
