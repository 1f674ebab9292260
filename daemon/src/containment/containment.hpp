#pragma once
// Session containment: a session's process tree in a cgroup v2 group of its own, with an
// nftables egress allow-list (loopback, DNS and the provider hosts) on that group.
//
//   auto engine = std::make_shared<ContainmentEngine>(rt.blocking_executor());
//   auto r = co_await engine->contain_session(session.id, root_pid, session.agent_type.display());
//   ...
//   co_await engine->release_session(session.id);
//
// The table of contained sessions sits behind one std::shared_mutex that is held only for map
// access; cgroup files, /proc, the resolver and `nft` are worked on the blocking pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/json.hpp"

namespace hv::containment {

inline constexpr std::string_view kCgroupBaseResolved = "Containment cgroup base resolved";
inline constexpr std::string_view kNftTable = "halvorin";
// How long the egress set-up waits for the look-up of one host.
inline constexpr std::chrono::seconds kLookupLimit{2};

// The end of a session's egress set-up, which follows its containment (see contain_session).
struct EgressDone;

// One contained session (in memory only).
struct ContainedSession {
    std::string session_id;
    std::string agent_type;
    std::filesystem::path cgroup_path;
    // Every pid gathered at containment (root and descendants), moved in or not.
    std::unordered_set<uint32_t> contained_pids;
    uint32_t root_pid = 0;
    // The cgroup directory each pid was in before it was moved (when it could be read); release
    // moves a pid back there while that group still exists.
    std::unordered_map<uint32_t, std::filesystem::path> origins;
    // Told when the egress rules are in place or have failed; release waits for it.
    std::shared_ptr<EgressDone> egress;
};

using ContainedSessions = std::unordered_map<std::string, ContainedSession>;

// The serialisable view of a contained session.
struct ContainedSessionInfo {
    std::string session_id;
    std::string agent_type;
    uint32_t root_pid = 0;
    std::vector<uint32_t> contained_pids;  // the set's own order
    std::string cgroup_path;               // invalid UTF-8 replaced by U+FFFD

    // The one conversion that the status read and the status route share.
    static ContainedSessionInfo of(const ContainedSession& s);
};

struct ContainmentStatus {
    std::vector<ContainedSessionInfo> sessions;
    uint64_t active_sessions = 0;
    uint64_t contained_pid_count = 0;
    bool available = true;
};

// The status built from a list of rows (counts taken from the rows).
ContainmentStatus status_of(std::vector<ContainedSessionInfo> rows);

// True when a session id may name a cgroup and a chain: 1 to 128 bytes of ASCII letters, digits,
// '-' and '_', not starting with '-' and without "..".
bool is_safe_session_id(std::string_view id);

// The chain name of a session: "contain_" and the id with '-' replaced by '_'.
std::string chain_name(std::string_view session_id);

// The containment base from the text of /proc/self/cgroup (none: unreadable) and the cgroup2
// mount: mount/<the first "0::" path>/halvorin, or mount/halvorin when there is no such line
// or its path is empty or "/".
std::filesystem::path resolve_cgroup_base(std::optional<std::string_view> proc_self_cgroup,
                                          const std::filesystem::path& cgroup2_mount);

// The descendants of `pid` under a proc root, depth first, each child before its own
// descendants, read from <proc>/<pid>/task/*/children. Every pid appears once (pid reuse cannot
// make the walk loop); unreadable entries and bad tokens are skipped.
std::vector<uint32_t> child_pids_under(const std::filesystem::path& proc_root, uint32_t pid);

// Resolves "host:port" to address texts (IPv4 dotted, IPv6 compressed), in the resolver's order.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host_port)>;
Resolver system_resolver();

class ContainmentEngine {
public:
    struct Options {
        std::filesystem::path cgroup_base;     // empty: resolved from /proc/self/cgroup
        std::filesystem::path cgroup2_mount;   // empty: the mount in /proc/self/mountinfo
        Resolver resolver;                     // empty: the system resolver
        std::string nft_program = "nft";       // searched on PATH unless it holds a '/'
        std::filesystem::path ruleset_dir;     // empty: /var/lib/halvorin/nft
    };

    // Logs INFO "Containment cgroup base resolved" with `base`. `blocking` runs the file, /proc,
    // resolver and `nft` work.
    explicit ContainmentEngine(boost::asio::any_io_executor blocking);
    ContainmentEngine(boost::asio::any_io_executor blocking, Options options);

    // Contains the session's tree below the base and returns once it is moved; the egress rules
    // (host look-ups, then nft) follow on the blocking pool, so a caller such as the kernel-event
    // loop never waits for a resolver. Success also when the id is already contained or the
    // egress rules could not be applied; an error (an unsafe id, pid 0 or a pid past the kernel's
    // limit, a cgroup that cannot be made) means nothing was recorded or moved.
    boost::asio::awaitable<Result<void>> contain_session(std::string session_id, uint32_t pid,
                                                         std::string agent_type);
    // Undoes a containment, once its egress set-up has ended. The only error is an unsafe id;
    // teardown failures are logged.
    boost::asio::awaitable<Result<void>> release_session(std::string session_id);

    // Builds and loads the egress ruleset of one session (blocking: run on the pool). The hosts
    // are looked up at once, each given up after kLookupLimit.
    Result<void> apply_nftables_rules(const std::string& session_id, const std::filesystem::path& cgroup_path) const;

    ContainmentStatus status() const;

    // Descendants of a live process from /proc.
    static std::vector<uint32_t> get_child_pids(uint32_t pid);

    // Runs `f(sessions)` under the read lock (for the status route); `f` must not block.
    template <class F>
    auto read(F&& f) const {
        std::shared_lock lk(mu_);
        return f(static_cast<const ContainedSessions&>(sessions_));
    }

    const std::filesystem::path& cgroup_base() const { return base_; }
    const std::filesystem::path& cgroup2_mount() const { return mount_; }

private:
    struct Egress;
    struct Prepared;
    Result<Prepared> prepare(const std::string& session_id, uint32_t pid) const;
    void teardown(const ContainedSession& s) const;

    boost::asio::any_io_executor blocking_;
    std::filesystem::path base_;
    std::filesystem::path mount_;
    Resolver resolver_;
    std::string nft_;
    std::filesystem::path ruleset_dir_;
    // What the egress set-up needs, shared with the set-ups still under way.
    std::shared_ptr<const Egress> egress_;

    mutable std::shared_mutex mu_;
    ContainedSessions sessions_;
};

}  // namespace hv::containment

namespace hv::json {
template <>
struct Record<containment::ContainedSessionInfo> {
    using T = containment::ContainedSessionInfo;
    static constexpr std::string_view name = "ContainedSessionInfo";
    static constexpr auto fields =
        std::make_tuple(field("session_id", &T::session_id), field("agent_type", &T::agent_type),
                        field("root_pid", &T::root_pid), field("contained_pids", &T::contained_pids),
                        field("cgroup_path", &T::cgroup_path));
};
template <>
struct Record<containment::ContainmentStatus> {
    using T = containment::ContainmentStatus;
    static constexpr std::string_view name = "ContainmentStatus";
    static constexpr auto fields =
        std::make_tuple(field("available", &T::available), field("active_sessions", &T::active_sessions),
                        field("contained_pid_count", &T::contained_pid_count), field("sessions", &T::sessions));
};
}  // namespace hv::json
