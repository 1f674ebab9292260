#include "common/guarded.hpp"

#include <string>

#include "common/log.hpp"
#include "common/panic.hpp"

namespace hv {

std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
    }
    return "unknown exception";
}

void log_thread_failure(std::string_view thread, std::exception_ptr e) noexcept {
    try {
        panic::report_task_panic(e);
        log::error("Worker thread failed", {{"thread", thread}, {"err", exception_text(e)}});
    } catch (...) {
        // Nothing more can be said: the thread goes on.
    }
}

}  // namespace hv
