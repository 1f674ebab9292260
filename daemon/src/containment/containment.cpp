#include "containment/containment.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <system_error>

#include <boost/asio/post.hpp>

#include "common/guarded.hpp"
#include "common/async.hpp"
#include "common/cgroup.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/procfs.hpp"
#include "common/utf8.hpp"
#include "containment/ruleset.hpp"

namespace hv::containment {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAlreadyContained = "Session already contained, skipping";
constexpr std::string_view kContaining = "Containing AI agent session in cgroup";
constexpr std::string_view kMoveFailed = "Failed to move PID into cgroup (process may have exited)";
constexpr std::string_view kPidsMoved = "PIDs moved into containment cgroup";
constexpr std::string_view kRulesFailed = "Failed to apply nftables rules — containment is cgroup-only";
constexpr std::string_view kContainmentActive = "Session containment active";
constexpr std::string_view kNotContained = "Session not contained, nothing to release";
constexpr std::string_view kReleasing = "Releasing containment";
constexpr std::string_view kNftExecFailed = "Failed to execute nft for chain removal";
constexpr std::string_view kChainRemoveFailed = "Failed to remove nftables chain";
constexpr std::string_view kChainRemoved = "nftables chain removed";
constexpr std::string_view kMoveBackFailed = "Failed to move PID back to root cgroup";
constexpr std::string_view kCgroupRemoveFailed = "Failed to remove cgroup directory (may have active processes)";
constexpr std::string_view kCgroupRemoved = "Cgroup removed";
constexpr std::string_view kReleased = "Containment released";
constexpr std::string_view kResolved = "Resolved LLM provider";
constexpr std::string_view kResolveFailed = "Failed to resolve LLM provider — will skip in allowlist";
constexpr std::string_view kApplying = "Applying nftables ruleset";
constexpr std::string_view kApplied = "nftables egress restriction applied";

constexpr std::string_view kNotCgroup2 = "not a cgroup2 file system";
constexpr std::size_t kMaxIdLength = 128;
// The kernel's ceiling for pid_max on 64-bit systems, when /proc/sys/kernel/pid_max does not read.
constexpr uint32_t kPidMaxCeiling = 4194304;
// Look-up threads under way in the whole process at most (a resolver that hangs keeps its thread
// until it returns); past it a host is skipped like one that does not resolve.
constexpr std::size_t kMaxLookupsInFlight = 256;

const fs::path kDefaultMount = "/sys/fs/cgroup";

std::string create_error(const fs::path& p) {
    return "Failed to create cgroup at " + p.string() +
           " — is the daemon running with systemd Delegate=yes (or as root outside systemd)?";
}

std::string unsafe_id(std::string_view verb, std::string_view id) {
    return "Refusing to " + std::string(verb) + " session with unsafe identifier: " + json::debug_quote(id);
}

// Splits a text into lines at '\n', dropping one '\r' before it.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!f(line)) return;
    }
}

std::string_view trim(std::string_view s) {
    const char* ws = " \t\n\r\f\v";
    const auto a = s.find_first_not_of(ws);
    if (a == std::string_view::npos) return {};
    const auto b = s.find_last_not_of(ws);
    return s.substr(a, b - a + 1);
}

// The trimmed path of the first "0::" line, or none.
std::optional<std::string> unified_path(std::string_view proc_cgroup) {
    std::optional<std::string> out;
    for_each_line(proc_cgroup, [&](std::string_view line) {
        if (line.size() < 3 || line.substr(0, 3) != "0::") return true;
        out = std::string(trim(line.substr(3)));
        return false;
    });
    return out;
}

fs::path join_relative(const fs::path& root, std::string_view cgroup) {
    while (!cgroup.empty() && cgroup.front() == '/') cgroup.remove_prefix(1);
    return cgroup.empty() ? root : root / fs::path(std::string(cgroup));
}

// One unsigned decimal token with an optional leading '+'.
std::optional<uint32_t> parse_pid(std::string_view token) {
    if (!token.empty() && token.front() == '+') token.remove_prefix(1);
    if (token.empty()) return std::nullopt;
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (ec != std::errc{} || end != token.data() + token.size()) return std::nullopt;
    return v;
}

// The children listed in <proc>/<pid>/task/*/children, in directory order.
std::vector<uint32_t> direct_children(const fs::path& proc_root, uint32_t pid) {
    std::vector<uint32_t> out;
    const fs::path task = proc_root / std::to_string(pid) / "task";
    DIR* dir = ::opendir(task.c_str());
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        auto text = procfs::read_file((task / e->d_name / "children").string());
        if (!text) continue;
        std::string_view rest = *text;
        while (!rest.empty()) {
            const auto a = rest.find_first_not_of(" \t\n\r\f\v");
            if (a == std::string_view::npos) break;
            rest.remove_prefix(a);
            const auto b = rest.find_first_of(" \t\n\r\f\v");
            const std::string_view token = rest.substr(0, b);
            rest = b == std::string_view::npos ? std::string_view{} : rest.substr(b);
            if (auto child = parse_pid(token)) out.push_back(*child);
        }
    }
    ::closedir(dir);
    return out;
}

// Writes a pid to <dir>/cgroup.procs; the file must exist (a cgroup directory).
Result<void> write_procs(const fs::path& dir, uint32_t pid) {
    const fs::path file = dir / "cgroup.procs";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(Error::os(errno));
    const std::string text = std::to_string(pid);
    ssize_t n;
    do {
        n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    const int e = errno;
    ::close(fd);
    if (n < 0) return fail(Error::os(e));
    return {};
}

// One more than the largest pid the kernel gives out.
uint32_t kernel_pid_max() {
    if (auto text = procfs::read_file("/proc/sys/kernel/pid_max", 64))
        if (auto v = parse_pid(trim(*text)); v && *v > 1) return *v;
    return kPidMaxCeiling;
}

std::atomic<std::size_t> lookups_in_flight{0};

using Answer = Result<std::vector<std::string>>;

// Looks every allowed host up at once ("host:443"), each on a thread of its own, and waits at most
// `limit` for them: a host that has not answered by then counts as failed, and its thread ends by
// itself when the resolver returns. Answers in the order of kAllowedHosts.
std::vector<Answer> resolve_allowed_hosts(const Resolver& resolver, std::chrono::milliseconds limit) {
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::optional<Answer>> answers;
        std::size_t left = 0;
        void put(std::size_t i, Answer a) {
            std::lock_guard lk(mu);
            answers[i] = std::move(a);
            --left;
            cv.notify_all();
        }
    };
    auto shared = std::make_shared<Shared>();
    shared->answers.resize(kAllowedHosts.size());
    shared->left = kAllowedHosts.size();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t i = 0; i < kAllowedHosts.size(); ++i) {
        std::string host_port = std::string(kAllowedHosts[i]) + ":443";
        if (lookups_in_flight.fetch_add(1) >= kMaxLookupsInFlight) {
            --lookups_in_flight;
            shared->put(i, fail("too many host look-ups under way"));
            continue;
        }
        try {
            std::thread([shared, resolver, i, host_port = std::move(host_port)] {
                Answer a = fail("host look-up failed");
                try {
                    a = resolver(host_port);
                } catch (const std::exception& e) {
                    a = fail(e.what());
                } catch (...) {
                    a = fail("host look-up failed: unknown exception");
                }
                --lookups_in_flight;
                shared->put(i, std::move(a));
            }).detach();
        } catch (const std::system_error& e) {
            --lookups_in_flight;
            shared->put(i, fail(std::string("could not start the host look-up: ") + e.what()));
        }
    }
    std::vector<Answer> out;
    std::unique_lock lk(shared->mu);
    shared->cv.wait_until(lk, deadline, [&] { return shared->left == 0; });
    const std::string late = "no answer within " + std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count()) + " s";
    for (auto& a : shared->answers) out.push_back(a ? std::move(*a) : Answer(fail(late)));
    return out;
}

// The nearest existing directory at or above `p` is on a cgroup2 file system.
Result<void> check_cgroup2(const fs::path& p) {
    fs::path probe = p;
    for (;;) {
        struct statfs st {};
        if (::statfs(probe.c_str(), &st) == 0) {
            if (static_cast<unsigned long>(st.f_type) != CGROUP2_SUPER_MAGIC) return fail(std::string(kNotCgroup2));
            return {};
        }
        if (errno != ENOENT || !probe.has_relative_path()) return fail(Error::os(errno));
        probe = probe.parent_path();
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct EgressDone {
    async::Receiver<bool> done;  // closes when the set-up has ended
};

struct ContainmentEngine::Egress {
    Resolver resolver;
    std::string nft;
    fs::path ruleset_dir;
    fs::path mount;

    Result<void> apply(const std::string& session_id, const fs::path& cgroup_path) const;
};

ContainedSessionInfo ContainedSessionInfo::of(const ContainedSession& s) {
    ContainedSessionInfo info;
    info.session_id = s.session_id;
    info.agent_type = s.agent_type;
    info.root_pid = s.root_pid;
    info.contained_pids.assign(s.contained_pids.begin(), s.contained_pids.end());
    info.cgroup_path = utf8::sanitize(s.cgroup_path.string());
    return info;
}

ContainmentStatus status_of(std::vector<ContainedSessionInfo> rows) {
    ContainmentStatus st;
    st.active_sessions = rows.size();
    for (const auto& r : rows) st.contained_pid_count += r.contained_pids.size();
    st.sessions = std::move(rows);
    st.available = true;
    return st;
}

bool is_safe_session_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdLength) return false;
    if (id.front() == '-') return false;
    if (id.find("..") != std::string_view::npos) return false;
    for (unsigned char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string chain_name(std::string_view session_id) {
    std::string out = "contain_";
    for (char c : session_id) out.push_back(c == '-' ? '_' : c);
    return out;
}

fs::path resolve_cgroup_base(std::optional<std::string_view> proc_self_cgroup, const fs::path& cgroup2_mount) {
    const fs::path fallback = cgroup2_mount / "halvorin";
    if (!proc_self_cgroup) return fallback;
    const auto path = unified_path(*proc_self_cgroup);
    if (!path || path->empty() || *path == "/") return fallback;
    return join_relative(cgroup2_mount, *path) / "halvorin";
}

std::vector<uint32_t> child_pids_under(const fs::path& proc_root, uint32_t pid) {
    // Pre-order walk with an explicit stack: each child, then its own descendants, then its next
    // sibling. A pid seen before (pid reuse while walking) is not entered again.
    std::vector<uint32_t> out;
    std::unordered_set<uint32_t> seen{pid};
    std::vector<uint32_t> stack;
    auto push_children = [&](uint32_t parent) {
        auto kids = direct_children(proc_root, parent);
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    };
    push_children(pid);
    while (!stack.empty()) {
        const uint32_t child = stack.back();
        stack.pop_back();
        if (!seen.insert(child).second) continue;
        out.push_back(child);
        push_children(child);
    }
    return out;
}

Resolver system_resolver() {
    return [](const std::string& host_port) -> Result<std::vector<std::string>> {
        const auto colon = host_port.rfind(':');
        const std::string host = colon == std::string::npos ? host_port : host_port.substr(0, colon);
        const std::string port = colon == std::string::npos ? "0" : host_port.substr(colon + 1);
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
        if (rc != 0) {
            if (rc == EAI_SYSTEM) return fail(Error::os(errno));
            return fail(std::string("failed to lookup address information: ") + ::gai_strerror(rc));
        }
        std::vector<std::string> out;
        for (addrinfo* a = res; a; a = a->ai_next) {
            char buf[INET6_ADDRSTRLEN] = {};
            if (a->ai_family == AF_INET) {
                ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
            } else if (a->ai_family == AF_INET6) {
                ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
            } else {
                continue;
            }
            out.emplace_back(buf);
        }
        ::freeaddrinfo(res);
        return out;
    };
}

// ---------------------------------------------------------------------------------------------

ContainmentEngine::ContainmentEngine(boost::asio::any_io_executor blocking)
    : ContainmentEngine(std::move(blocking), Options{}) {}

ContainmentEngine::ContainmentEngine(boost::asio::any_io_executor blocking, Options options)
    : blocking_(std::move(blocking)),
      resolver_(options.resolver ? std::move(options.resolver) : system_resolver()),
      nft_(std::move(options.nft_program)),
      ruleset_dir_(options.ruleset_dir.empty() ? paths::sys("/var/lib/halvorin/nft") : std::move(options.ruleset_dir)) {
    if (!options.cgroup2_mount.empty()) {
        mount_ = std::move(options.cgroup2_mount);
    } else {
        mount_ = cgroup::cgroup2_mount().value_or(kDefaultMount);
    }
    if (!options.cgroup_base.empty()) {
        base_ = std::move(options.cgroup_base);
    } else {
        const auto text = procfs::read_file("/proc/self/cgroup");
        base_ = resolve_cgroup_base(text ? std::optional<std::string_view>(*text) : std::nullopt, mount_);
    }
    egress_ = std::make_shared<const Egress>(Egress{resolver_, nft_, ruleset_dir_, mount_});
    log::info(kCgroupBaseResolved, {{"base", base_}});
}

std::vector<uint32_t> ContainmentEngine::get_child_pids(uint32_t pid) { return child_pids_under("/proc", pid); }

struct ContainmentEngine::Prepared {
    fs::path cgroup_path;
    std::unordered_set<uint32_t> pids;
    std::unordered_map<uint32_t, fs::path> origins;
};

Result<ContainmentEngine::Prepared> ContainmentEngine::prepare(const std::string& session_id, uint32_t pid) const {
    Prepared p;
    p.cgroup_path = base_ / session_id;
    // Creating directories below a base that is not on cgroup2 (a tmpfs on hybrid systems) would
    // make plain directories and contain nothing.
    if (auto ok = check_cgroup2(p.cgroup_path); !ok) return fail(std::move(ok.error()).context(create_error(p.cgroup_path)));
    std::error_code ec;
    fs::create_directories(p.cgroup_path, ec);
    if (ec) return fail(Error::os(ec.value()).context(create_error(p.cgroup_path)));

    p.pids.insert(pid);
    for (uint32_t child : get_child_pids(pid)) p.pids.insert(child);

    for (uint32_t each : p.pids) {
        if (auto text = procfs::read_file("/proc/" + std::to_string(each) + "/cgroup", 64 * 1024))
            if (auto from = unified_path(*text)) p.origins.emplace(each, join_relative(mount_, *from));
        if (auto moved = write_procs(p.cgroup_path, each); !moved)
            log::warn(kMoveFailed, {{"pid", each}, {"session_id", session_id}, {"err", moved.error()}});
    }
    log::info(kPidsMoved, {{"session_id", session_id}, {"pid_count", p.pids.size()}, {"cgroup", p.cgroup_path}});
    return p;
}

boost::asio::awaitable<Result<void>> ContainmentEngine::contain_session(std::string session_id, uint32_t pid,
                                                                        std::string agent_type) {
    if (!is_safe_session_id(session_id)) co_return fail(unsafe_id("contain", session_id));
    // Writing 0 to cgroup.procs would move the writer, the daemon, into the session's group.
    if (const uint32_t pid_max = kernel_pid_max(); pid == 0 || pid >= pid_max)
        co_return fail("Refusing to contain session with invalid pid: " + std::to_string(pid) +
                       " (process ids run from 1 to " + std::to_string(pid_max - 1) + ")");
    {
        std::shared_lock lk(mu_);
        if (sessions_.contains(session_id)) {
            lk.unlock();
            log::debug(kAlreadyContained, {{"session_id", session_id}});
            co_return Result<void>{};
        }
    }
    log::info(kContaining, {{"session_id", session_id}, {"pid", pid}, {"agent_type", agent_type}});

    auto work = [this, session_id, pid] { return prepare(session_id, pid); };
    auto prepared = co_await async::run_blocking(blocking_, std::move(work));
    if (!prepared) co_return fail(std::move(prepared.error()));

    auto [told, done] = async::make_queue<bool>(blocking_, 1);
    ContainedSession entry;
    entry.session_id = session_id;
    entry.agent_type = agent_type;
    entry.cgroup_path = prepared->cgroup_path;
    entry.contained_pids = std::move(prepared->pids);
    entry.root_pid = pid;
    entry.origins = std::move(prepared->origins);
    entry.egress = std::make_shared<EgressDone>(EgressDone{std::move(done)});
    {
        std::unique_lock lk(mu_);
        sessions_.insert_or_assign(session_id, std::move(entry));
    }
    // The look-ups may take up to kLookupLimit: they and nft run on the pool, not in the caller.
    boost::asio::post(blocking_, guarded_job("containment rules", [egress = egress_, session_id,
                                                                  path = std::move(prepared->cgroup_path),
                                                                  told = std::move(told)]() mutable {
        if (auto applied = egress->apply(session_id, path); !applied)
            log::error(kRulesFailed, {{"session_id", session_id}, {"err", applied.error()}});
        told.reset();
    }));
    log::info(kContainmentActive, {{"session_id", session_id}, {"pid", pid}, {"agent_type", agent_type}});
    co_return Result<void>{};
}

void ContainmentEngine::teardown(const ContainedSession& s) const {
    // The base chain first: while it still jumps to the filter chain, that one cannot go.
    const std::string chain = chain_name(s.session_id);
    for (const std::string& name : {chain, chain + "_filter"}) {
        auto run = run_program(nft_, {"delete", "chain", "inet", std::string(kNftTable), name});
        if (!run)
            log::warn(kNftExecFailed, {{"chain", name}, {"err", run.error()}});
        else if (!run->success())
            log::warn(kChainRemoveFailed, {{"chain", name}, {"err", output_text(run->err)}});
        else
            log::debug(kChainRemoved, {{"chain", name}});
    }

    auto listed = run_program(nft_, {"list", "table", "inet", std::string(kNftTable)});
    if (listed && listed->success() && output_text(listed->out).find("chain ") == std::string::npos) {
        (void)run_program(nft_, {"delete", "table", "inet", std::string(kNftTable)});
        log::debug("Empty nftables table '" + std::string(kNftTable) + "' removed");
    }

    const fs::path fallback = base_.has_relative_path() && base_.parent_path() != base_ ? base_.parent_path()
                                                                                        : kDefaultMount;
    const fs::path self = s.cgroup_path.lexically_normal();
    for (uint32_t pid : s.contained_pids) {
        if (::kill(static_cast<pid_t>(pid), 0) != 0) continue;
        // Only a process still in the session's group is moved: a pid that left it, or that was
        // reused by an unrelated process, stays where it is.
        if (auto text = procfs::read_file("/proc/" + std::to_string(pid) + "/cgroup", 64 * 1024)) {
            if (auto now = unified_path(*text); now && join_relative(mount_, *now).lexically_normal() != self) continue;
        }
        fs::path target = fallback;
        if (auto it = s.origins.find(pid); it != s.origins.end()) {
            std::error_code ec;
            if (fs::is_directory(it->second, ec)) target = it->second;
        }
        if (auto moved = write_procs(target, pid); !moved)
            log::debug(kMoveBackFailed, {{"pid", pid}, {"err", moved.error()}});
    }

    if (::rmdir(s.cgroup_path.c_str()) != 0)
        log::warn(kCgroupRemoveFailed, {{"path", s.cgroup_path}, {"err", Error::os(errno)}});
    else
        log::debug(kCgroupRemoved, {{"path", s.cgroup_path}});
}

boost::asio::awaitable<Result<void>> ContainmentEngine::release_session(std::string session_id) {
    if (!is_safe_session_id(session_id)) co_return fail(unsafe_id("release", session_id));
    std::optional<ContainedSession> entry;
    {
        std::unique_lock lk(mu_);
        if (auto node = sessions_.extract(session_id)) entry = std::move(node.mapped());
    }
    if (!entry) {
        log::debug(kNotContained, {{"session_id", session_id}});
        co_return Result<void>{};
    }
    log::info(kReleasing, {{"session_id", session_id}, {"pid_count", entry->contained_pids.size()}});
    if (entry->egress) {
        // The chains to delete are made by the egress set-up: wait for it to end first.
        auto ended = entry->egress->done.receive();
        (void)co_await std::move(ended);
    }
    auto work = [this, s = std::move(*entry)] { teardown(s); };
    co_await async::run_blocking(blocking_, std::move(work));
    log::info(kReleased, {{"session_id", session_id}});
    co_return Result<void>{};
}

ContainmentStatus ContainmentEngine::status() const {
    std::vector<ContainedSessionInfo> rows;
    {
        std::shared_lock lk(mu_);
        rows.reserve(sessions_.size());
        for (const auto& [id, s] : sessions_) rows.push_back(ContainedSessionInfo::of(s));
    }
    return status_of(std::move(rows));
}

Result<void> ContainmentEngine::apply_nftables_rules(const std::string& session_id, const fs::path& cgroup_path) const {
    return egress_->apply(session_id, cgroup_path);
}

Result<void> ContainmentEngine::Egress::apply(const std::string& session_id, const fs::path& cgroup_path) const {
    std::vector<std::string> ipv4, ipv6;
    auto answers = resolve_allowed_hosts(resolver, kLookupLimit);
    for (std::size_t i = 0; i < kAllowedHosts.size(); ++i) {
        const std::string_view host = kAllowedHosts[i];
        auto& answer = answers[i];
        if (!answer) {
            log::warn(kResolveFailed, {{"domain", host}, {"err", answer.error()}});
            continue;
        }
        for (auto& a : *answer) (a.find(':') != std::string::npos ? ipv6 : ipv4).push_back(std::move(a));
        log::debug(kResolved, {{"domain", host}});
    }
    sort_unique(ipv4);
    sort_unique(ipv6);

    const std::string text = ruleset_text(chain_name(session_id), nft_cgroup_path(cgroup_path),
                                          cgroup_level(cgroup_path, mount), ipv4, ipv6);
    log::debug(kApplying, {{"session_id", session_id}});

    std::error_code ec;
    fs::create_directories(ruleset_dir, ec);
    if (ec)
        return fail("Failed to create nft tmp dir " + ruleset_dir.string() + ": " + Error::os(ec.value()).to_string());
    ::chmod(ruleset_dir.c_str(), 0700);

    const fs::path file = ruleset_dir / (session_id + ".conf");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error::os(errno).context("Failed to open nft tmp file " + file.string()));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = n < 0 ? errno : EIO;
            ::close(fd);
            return fail(Error::os(e).context("Failed to write nftables ruleset"));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);

    auto run = run_program(nft, {"-f", file.string()});
    if (!run) return fail(std::move(run.error()).context("Failed to execute nft"));
    ::unlink(file.c_str());
    if (!run->success()) return fail("nft apply failed: " + output_text(run->err));

    log::info(kApplied, {{"session_id", session_id}, {"ipv4", ipv4.size()}, {"ipv6", ipv6.size()}});
    return {};
}

}  // namespace hv::containment
