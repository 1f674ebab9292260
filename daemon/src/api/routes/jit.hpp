#pragma once
// JIT grants in force: the namespace changes of grants and revocations, and their expiry.
//
// A grant opens a hidden path in the mount namespace of every process of its session until it
// is revoked: by the revoke route, by denying an escalation of the session, by terminating the
// session, or when its `expires_at` passes (a timer per grant, on the API's executor). Every
// way runs the same revocation of the namespace access.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/routes/namespace_access.hpp"
#include "common/time.hpp"
#include "session/pid_starts.hpp"
#include "session/session.hpp"

namespace hv::api {
struct ApiState;
}

namespace hv::api::routes {

inline constexpr uint64_t kDefaultJitTtlSecs = 3600;

// One namespace target per recorded pid of the session, with the path and the start time that
// names the pid's process (recorded at registration, else read now). `starts`: the recorded
// start times as read before the session ended (which forgets them); none reads them now.
std::vector<NamespaceTarget> namespace_targets(const session::Session& s, std::string_view path,
                                               const session::PidStarts* starts = nullptr);

// Revokes the namespace access of the targets; answers the errors of those that failed (skipped
// targets are not failures).
std::vector<std::string> revoke_targets(const std::vector<NamespaceTarget>& targets, const CommandRunner& run);

// Revokes the namespace access of every grant of the session that was in force (not revoked)
// in `before`, the session as read before its grants were decommissioned (and `starts` its
// recorded start times as read then, when it has ended since). Logs failures.
void revoke_grants_in_force(const session::Session& before, const CommandRunner& run,
                            const session::PidStarts* starts = nullptr);

// Keeps a grant in force and starts its expiry timer on `ex`; at expiry the namespace access is
// revoked, the grant stored as revoked and an "access_denied" entry appended.
void track_grant(const ApiState& state, boost::asio::any_io_executor ex, boost::asio::thread_pool& pool,
                 std::string session_id, std::string jit_id, std::string scope, time::Timestamp expires_at);
// Starts the expiry timers of the stored grants still in force (daemon start-up); the grants
// that lapsed while the daemon was down are revoked at once, as at their expiry.
void restore_grant_timers(const ApiState& state, boost::asio::any_io_executor ex, boost::asio::thread_pool& pool);
// Stops tracking a grant; false when it was not tracked.
bool untrack_grant(std::string_view jit_id);
size_t tracked_grants();

}  // namespace hv::api::routes
