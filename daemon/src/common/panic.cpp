#include "common/panic.hpp"

#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>

#include <atomic>

namespace hv {

Panic::Panic(std::string text, std::source_location where) : text_(std::move(text)), where_(where) {
    const int n = ::backtrace(frames_, static_cast<int>(kMaxFrames));
    frame_count_ = n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace hv

namespace hv::panic {

namespace {

std::atomic<TaskPanicHook> g_task_hook{nullptr};

// An alternate signal stack for one thread, given back when the thread ends.
struct AltStack {
    static constexpr std::size_t kSize = 64 * 1024;
    void* base = nullptr;

    void install() {
        if (base) return;
        void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (p == MAP_FAILED) return;
        stack_t ss{};
        ss.ss_sp = p;
        ss.ss_size = kSize;
        if (::sigaltstack(&ss, nullptr) != 0) {
            ::munmap(p, kSize);
            return;
        }
        base = p;
    }
    ~AltStack() {
        if (!base) return;
        stack_t ss{};
        ss.ss_flags = SS_DISABLE;
        if (::sigaltstack(&ss, nullptr) == 0) ::munmap(base, kSize);
    }
};

thread_local AltStack t_alt_stack;

}  // namespace

void set_task_panic_hook(TaskPanicHook hook) { g_task_hook.store(hook, std::memory_order_release); }

void report_task_panic(std::exception_ptr e) noexcept {
    if (auto hook = g_task_hook.load(std::memory_order_acquire)) hook(std::move(e));
}

void prepare_thread_for_signals() noexcept { t_alt_stack.install(); }

}  // namespace hv::panic
