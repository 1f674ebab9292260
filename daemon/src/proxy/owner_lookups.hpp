#pragma once
// The forward proxy's socket-owner lookups on threads of their own: each reads /proc, which takes
// milliseconds on a machine with many processes, so a flood of tunnels must not hold up the
// daemon's shared blocking pool. At most `max_waiting` lookups are queued or running at once;
// beyond that a lookup is refused and its tunnel goes unattributed.
#include "common/bounded_pool.hpp"

namespace hv::forward_proxy {

using OwnerLookups = BoundedPool;

}  // namespace hv::forward_proxy
