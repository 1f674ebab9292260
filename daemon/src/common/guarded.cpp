#include "common/guarded.hpp"

#include <string>

#include "common/log.hpp"
#include "common/panic.hpp"

namespace hv {

void log_thread_failure(std::string_view thread, std::exception_ptr e) noexcept {
    try {
        panic::report_task_panic(e);
        std::string what = "unknown exception";
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            what = x.what();
        } catch (...) {
        }
        log::error("Worker thread failed", {{"thread", thread}, {"err", what}});
    } catch (...) {
        // Nothing more can be said: the thread goes on.
    }
}

}  // namespace hv
