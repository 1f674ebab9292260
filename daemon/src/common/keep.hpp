#pragma once
// Keeping an object alive, and reachable, until the process ends: for what may neither run nor
// be destroyed any more because the runtime it belongs to is being torn down at exit (a task's
// handler, a queue with waiters in it). Reachable, so that a leak check at exit does not count
// it; never freed, so that nothing of the torn-down runtime is touched again.
#include <memory>

namespace hv {

void keep_until_exit(std::shared_ptr<void> what);

}  // namespace hv
