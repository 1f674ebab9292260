#include "session/store.hpp"

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <limits>

#include "common/digest.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"

namespace hv::session {

namespace {

constexpr std::string_view kSessionsTree = "sessions";
constexpr std::string_view kEventsPrefix = "events:";
constexpr int kWriterCacheKib = 3072;

std::atomic<uint64_t> g_event_seq{0};

std::string events_tree_name(std::string_view id) {
    std::string n(kEventsPrefix);
    n += id;
    return n;
}

void put_be64(std::string& out, uint64_t v) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (i * 8)) & 0xff));
}

// What makes two requests one: the digest of the tool name and the reason as kept.
std::array<uint8_t, 32> fold_key(std::string_view tool_name, std::string_view reason) {
    std::string joined;
    joined.reserve(tool_name.size() + 1 + reason.size());
    joined.append(tool_name);
    joined.push_back('\0');
    joined.append(reason);
    return digest::blake3(joined);
}

// Drops what the cap asks, the oldest resolved requests first, then the oldest pending ones; true
// when something went. One pass, however many go.
bool trim_escalations(Session& s) {
    auto& list = s.escalations;
    if (list.size() <= kMaxEscalations) return false;
    const size_t excess = list.size() - kMaxEscalations;
    const size_t resolved = static_cast<size_t>(
        std::count_if(list.begin(), list.end(), [](const EscalationRequest& e) { return e.resolved(); }));
    size_t drop_resolved = std::min(excess, resolved);
    size_t drop_pending = excess - drop_resolved;
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        size_t& budget = list[i].resolved() ? drop_resolved : drop_pending;
        if (budget > 0) {
            --budget;
            continue;
        }
        if (kept != i) list[kept] = std::move(list[i]);
        ++kept;
    }
    list.resize(kept);
    return true;
}

bool trim_priv_esc(Session& s) {
    if (s.priv_esc_events.size() <= kMaxPrivEscEvents) return false;
    const auto excess = static_cast<std::ptrdiff_t>(s.priv_esc_events.size() - kMaxPrivEscEvents);
    s.priv_esc_events.erase(s.priv_esc_events.begin(), s.priv_esc_events.begin() + excess);
    return true;
}

// The stored list keeps its newest pids.
bool trim_pids(Session& s) {
    if (s.pids.size() <= kMaxStoredPids) return false;
    s.pids.erase(s.pids.begin(), s.pids.begin() + static_cast<std::ptrdiff_t>(s.pids.size() - kMaxStoredPids));
    return true;
}

void mark_priv_esc(Session& s) {
    if (!s.privileged) {
        s.privileged = true;
        s.privileged_reason = std::string(kPrivEscReason);
    }
}

// Whole seconds from `from` to `to`, truncated toward zero; nullopt when `from` lies after `to`.
std::optional<int64_t> elapsed_secs(time::Timestamp from, time::Timestamp to) {
    if (to < from) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

}  // namespace

uint64_t next_event_seq() { return g_event_seq.fetch_add(1, std::memory_order_relaxed); }

std::string_view escalation_text(std::string_view text) {
    if (text.size() <= kMaxEscalationText) return text;
    size_t n = kMaxEscalationText;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

std::string event_key(time::Timestamp ts, uint64_t seq) {
    std::string k;
    k.reserve(16);
    put_be64(k, static_cast<uint64_t>(time::unix_nanos(ts)));
    put_be64(k, seq);
    return k;
}

bool pid_alive(uint32_t pid) {
    if (pid == 0 || pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

// ---------------------------------------------------------------------------------------------

SessionStore::SessionStore(store::Db db, store::Tree sessions, Hooks hooks)
    : db_(std::move(db)), sessions_(std::move(sessions)), hooks_(std::move(hooks)) {
    group_ = std::make_unique<store::GroupCommit<GroupedEntry>>(
        [this](std::vector<GroupedEntry>& batch) { commit_grouped(batch); });
}

std::filesystem::path SessionStore::default_dir() {
    if (paths::running_as_root()) return paths::sys("/var/lib/halvorin/sessions");
    return paths::temp_dir() / "halvorin-sessions";
}

Result<std::shared_ptr<SessionStore>> SessionStore::open(const std::filesystem::path& dir, Hooks hooks) {
    store::Options opt;
    // A store directory made in a shared temporary directory must be private to this user.
    opt.private_dir = !paths::running_as_root();
    // A grouped commit changes the documents and event trees of the sessions of its batch, and
    // the next commits read a live session's newest pages again: fifty thousand new pids of one
    // session keep their pace in 3 MiB, where in 2 MiB the last of them came up to half again
    // slower. Past that the cache keeps only pages of sessions long ended, and an agent's
    // processes make new sessions without end: a larger cache would grow with them, round after
    // round, up to its size.
    opt.writer_cache_kib = kWriterCacheKib;
    auto db = store::Db::open(dir, opt);
    if (!db) return fail(db.error());
    auto tree = db->open_tree(kSessionsTree);
    if (!tree) return fail(tree.error());
    std::shared_ptr<SessionStore> s(new SessionStore(std::move(*db), std::move(*tree), std::move(hooks)));
    log::info("Session store opened", {{"path", dir}});
    s->collect_lapsed_grants();  // before any write-back stores them revoked
    s->migrate_waiting_approval();
    s->rebuild_pid_index();
    return s;
}

Result<std::shared_ptr<SessionStore>> SessionStore::open_temp(Hooks hooks) {
    auto db = store::Db::open_temp();
    if (!db) return fail(db.error());
    auto tree = db->open_tree(kSessionsTree);
    if (!tree) return fail(tree.error());
    return std::shared_ptr<SessionStore>(new SessionStore(std::move(*db), std::move(*tree), std::move(hooks)));
}

Result<std::shared_ptr<SessionStore>> SessionStore::open_default(Hooks hooks) {
    auto s = open(default_dir(), hooks);
    if (s) return s;
    log::warn("Failed to open persistent session store, using temporary", {{"err", s.error()}});
    return open_temp(std::move(hooks));
}

// ---------------------------------------------------------------------------------------------

void SessionStore::collect_lapsed_grants() {
    const time::Timestamp t0 = now();
    (void)sessions_.for_each(store::Range::all(), store::Order::Ascending, [&](std::string_view, std::string_view value) {
        if (auto s = decode_session(value))
            for (const auto& g : s->jit_identities)
                if (!g.revoked && t0 >= g.expires_at) lapsed_at_open_.push_back({s->id, g.id, g.scope, g.expires_at});
        return true;
    });
}

bool SessionStore::revoke_expired(Session& s, time::Timestamp now) {
    bool changed = false;
    for (auto& g : s.jit_identities)
        if (!g.revoked && now >= g.expires_at) {
            g.revoked = true;
            changed = true;
        }
    return changed;
}

std::optional<Session> SessionStore::read(std::string_view bytes, time::Timestamp now) const {
    auto s = decode_session(bytes);
    if (s) revoke_expired(*s, now);
    return s;
}

Result<bool> SessionStore::modify(std::string_view id, const std::function<bool(Session&)>& change,
                                  bool log_failure) {
    auto r = modify_stored(id, change);
    if (!r) {
        refresh_live(id);
        if (log_failure) update_failures_.failed(r.error(), 1, id);
        return fail(std::move(r.error()));
    }
    if (log_failure) write_ok();
    if (r->ended) session_ended(std::string(id), r->ended_pids);
    return r->found;
}

Result<SessionStore::Modified> SessionStore::modify_stored(std::string_view id,
                                                           const std::function<bool(Session&)>& change) {
    const time::Timestamp t0 = now();
    bool found = false;
    bool ended = false;
    std::vector<uint32_t> ended_pids;
    auto r = db_.transaction([&](store::Txn& t) -> Result<void> {
        ended = false;
        auto cur = t.get(sessions_, id);
        if (!cur || !*cur) return {};
        auto s = read(**cur, t0);
        if (!s) return {};
        found = true;
        if (!change(*s)) return {};
        trim_pids(*s);
        // Noted inside the transaction, which orders the writers of one session.
        ended = note_written(*s, &ended_pids);
        return t.insert(sessions_, id, encode_session(*s));
    });
    if (!r) return fail(std::move(r.error()));
    return Modified{found, ended, std::move(ended_pids)};
}

void SessionStore::for_each_session(const std::function<void(Session&&)>& fn) const {
    constexpr size_t kChunk = 256;
    std::optional<std::string> after;
    for (;;) {
        std::vector<Session> chunk;
        size_t keys = 0;
        bool more = false;
        {
            std::shared_lock batch(batch_mu_);
            const time::Timestamp t0 = now();
            store::Range range = store::Range::all();
            if (after) range.lower = store::Bound{*after, false};
            (void)sessions_.for_each(range, store::Order::Ascending, [&](std::string_view key, std::string_view value) {
                if (keys == kChunk) {
                    more = true;
                    return false;
                }
                ++keys;
                after = std::string(key);
                if (auto s = read(value, t0)) {
                    apply_pending(*s);
                    chunk.push_back(std::move(*s));
                }
                return true;
            });
        }
        // No lock is held while the caller sees the sessions.
        for (auto& s : chunk) fn(std::move(s));
        if (!more) return;
    }
}

void SessionStore::migrate_waiting_approval() {
    std::vector<std::string> waiting;
    for_each_session([&](Session&& s) {
        if (s.state == SessionState::WaitingApproval) waiting.push_back(std::move(s.id));
    });
    uint64_t count = 0;
    for (const auto& id : waiting) {
        (void)modify(
            id,
            [](Session& s) {
                if (s.state != SessionState::WaitingApproval) return false;
                s.state = SessionState::Active;
                return true;
            },
            false);
        ++count;
    }
    if (count > 0) log::info("Migrated WAITING_APPROVAL sessions to ACTIVE", {{"count", count}});
}

bool SessionStore::note_written(const Session& s, std::vector<uint32_t>* ended_pids) {
    std::lock_guard lock(live_mu_);
    if (!s.live()) {
        const bool was_live = live_.erase(s.id) > 0;
        if (was_live) actor_answers_.clear();
        std::vector<uint32_t> had;
        if (auto it = live_pids_.find(s.id); it != live_pids_.end()) {
            if (was_live) had.assign(it->second.begin(), it->second.end());
            live_pids_.erase(it);
        }
        had.insert(had.end(), s.pids.begin(), s.pids.end());
        keep_recent_end(s, had);
        if (ended_pids && was_live) *ended_pids = std::move(had);
        ttl_deadlines_.erase(s.id);
        if (was_live) {
            std::lock_guard views(views_mu_);
            ++views_epoch_;
            views_.erase(s.id);
            list_full_warned_.erase(s.id);
        }
        return was_live;
    }
    // The stored list is the newest part of the live set: what it names is added, nothing taken.
    auto& pids = live_pids_[s.id];
    pids.insert(s.pids.begin(), s.pids.end());
    if (s.ttl_secs && !ttl_deadlines_.contains(s.id)) ttl_deadlines_.emplace(s.id, ttl_deadline(s));
    auto [it, added] = live_.try_emplace(s.id);
    LiveSession& e = it->second;
    if (added || e.actor != s.actor || e.start_time != s.start_time) actor_answers_.clear();
    e.id = s.id;
    e.actor = s.actor;
    e.start_time = s.start_time;
    e.state = s.state;
    return false;
}

void SessionStore::on_session_end(std::function<void(const std::string&)> hook) {
    if (!hook) return on_session_end(EndHook{});
    on_session_end([hook = std::move(hook)](const std::string& id, const std::vector<uint32_t>&) { hook(id); });
}

void SessionStore::on_session_end(EndHook hook) {
    std::lock_guard lock(end_hook_mu_);
    end_hook_ = std::move(hook);
}

void SessionStore::write_ok() const {
    write_failures_.succeeded();
    update_failures_.succeeded();
    create_failures_.succeeded();
}

bool SessionStore::writes_failing() const {
    if (!write_failures_.failing() && !update_failures_.failing() && !create_failures_.failing()) return false;
    {
        std::lock_guard lock(probe_mu_);
        const auto now = std::chrono::steady_clock::now();
        if (last_probe_ && now - *last_probe_ < std::chrono::seconds(1)) return true;
        last_probe_ = now;
    }
    // A tree of its own, one key rewritten: no session or event is touched.
    auto tree = db_.open_tree("write-probe");
    if (!tree) return true;
    auto r = db_.transaction([&](store::Txn& t) -> Result<void> {
        return t.insert(*tree, "probe", std::to_string(time::unix_nanos(time::now())));
    });
    if (!r) return true;
    write_ok();
    return false;
}

void SessionStore::session_ended(const std::string& id, const std::vector<uint32_t>& pids) {
    std::vector<uint32_t> released;
    if (!pids.empty()) {
        std::unique_lock lock(index_mu_);
        for (uint32_t pid : pids) {
            // Only this session's mappings go: a registration with another one stays.
            auto it = pid_index_.find(pid);
            if (it == pid_index_.end()) {
                released.push_back(pid);
            } else if (it->second == id) {
                pid_index_.erase(it);
                released.push_back(pid);
            }
        }
    }
    std::sort(released.begin(), released.end());
    released.erase(std::unique(released.begin(), released.end()), released.end());
    {
        // Reopened (and counted again) should an event of the session still come.
        std::lock_guard lock(trees_mu_);
        trees_.erase(events_tree_name(id));
    }
    EndHook hook;
    {
        std::lock_guard lock(end_hook_mu_);
        hook = end_hook_;
    }
    if (hook) hook(id, released);
}

void SessionStore::forget_view(std::string_view id) {
    std::lock_guard lock(views_mu_);
    ++views_epoch_;
    views_.erase(std::string(id));
}

void SessionStore::warn_list_full(std::string_view id) {
    {
        std::lock_guard lock(views_mu_);
        if (!list_full_warned_.insert(std::string(id)).second) return;
    }
    log::warn(kEscalationListFull, {{"session_id", std::string(id)}});
}

void SessionStore::refresh_live(std::string_view id) {
    auto s = get(id);
    if (s) {
        note_written(*s);
        return;
    }
    std::lock_guard lock(live_mu_);
    if (live_.erase(std::string(id)) > 0) actor_answers_.clear();
    if (auto it = live_pids_.find(id); it != live_pids_.end()) live_pids_.erase(it);
    ttl_deadlines_.erase(std::string(id));
}

std::chrono::steady_clock::time_point SessionStore::ttl_deadline(const Session& s) const {
    const auto steady = std::chrono::steady_clock::now();
    const time::Timestamp wall = now();
    const auto ttl = std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(*s.ttl_secs, kMaxTtlSecs)));
    const time::Timestamp end = s.start_time + ttl;
    if (end <= wall) return steady;
    const auto left = std::min<std::chrono::nanoseconds>(end - wall, ttl);
    return steady + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
}

bool SessionStore::past_ttl_deadline(std::string_view id) const {
    std::lock_guard lock(live_mu_);
    auto it = ttl_deadlines_.find(id);
    return it != ttl_deadlines_.end() && std::chrono::steady_clock::now() >= it->second;
}

void SessionStore::keep_recent_end(const Session& s, const std::vector<uint32_t>& pids) {
    if (s.state != SessionState::Terminated || !s.end_time || pids.empty()) return;
    const time::Timestamp horizon = now() - kRecentEndsKept;
    if (*s.end_time < horizon) return;
    // An ended session written again (at load, or by a later change) is kept once.
    for (const auto& e : recent_ends_)
        if (e.end_time == *s.end_time && e.id == s.id) return;
    while (!recent_ends_.empty() &&
           (recent_ends_.size() >= kMaxRecentEnds || recent_ends_.front().end_time < horizon))
        recent_ends_.pop_front();
    recent_ends_.push_back(RecentEnd{s.id, *s.end_time, pids});
}

std::unordered_set<uint32_t> SessionStore::pids_ended_since(time::Timestamp since) const {
    std::unordered_set<uint32_t> out;
    std::lock_guard lock(live_mu_);
    for (const auto& e : recent_ends_)
        if (e.end_time >= since) out.insert(e.pids.begin(), e.pids.end());
    return out;
}

std::vector<LiveSession> SessionStore::live_sessions() const {
    std::vector<LiveSession> out;
    {
        std::lock_guard lock(live_mu_);
        out.reserve(live_.size());
        for (const auto& [id, e] : live_) out.push_back(e);
    }
    std::sort(out.begin(), out.end(), [](const LiveSession& a, const LiveSession& b) {
        if (a.start_time != b.start_time) return a.start_time > b.start_time;
        return a.id < b.id;
    });
    return out;
}

std::optional<std::string> SessionStore::live_session_by_actor(std::string_view process) const {
    if (process.empty()) return std::nullopt;
    std::lock_guard lock(live_mu_);
    if (auto known = actor_answers_.find(process); known != actor_answers_.end()) return known->second;
    const LiveSession* first = nullptr;
    for (const auto& [id, e] : live_) {
        if (e.actor.empty()) continue;
        if (e.actor.find(process) == std::string::npos && process.find(e.actor) == std::string_view::npos) continue;
        if (!first || e.start_time > first->start_time || (e.start_time == first->start_time && e.id < first->id))
            first = &e;
    }
    std::optional<std::string> answer;
    if (first) answer = first->id;
    if (process.size() > kMaxAnsweredName) return answer;
    if (actor_answers_.size() >= kMaxActorAnswers) actor_answers_.clear();
    actor_answers_.emplace(std::string(process), answer);
    return answer;
}

Result<void> SessionStore::check_readable() const {
    auto first = sessions_.first();
    if (!first) return fail(std::move(first.error()));
    return {};
}

size_t SessionStore::live_count() const {
    std::lock_guard lock(live_mu_);
    return live_.size();
}

std::optional<std::string> SessionStore::only_live_session() const {
    std::lock_guard lock(live_mu_);
    if (live_.size() != 1) return std::nullopt;
    return live_.begin()->first;
}

void SessionStore::rebuild_pid_index() {
    size_t entries = 0;
    {
        std::unique_lock lock(index_mu_);
        pid_index_.clear();
        for_each_session([&](Session&& s) {
            note_written(s);
            if (!s.live()) return;
            for (uint32_t pid : s.pids) pid_index_[pid] = s.id;
        });
        entries = pid_index_.size();
    }
    if (entries > 0) log::info("Rebuilt PID→session index", {{"pids", entries}});
}

// ---------------------------------------------------------------------------------------------

Result<void> SessionStore::create(Session session) {
    auto r = sessions_.insert(session.id, encode_session(session));
    if (!r) {
        refresh_live(session.id);
        create_failures_.failed(r.error(), 1, session.id);
        return r;
    }
    write_ok();
    forget_view(session.id);
    std::vector<uint32_t> ended_pids;
    if (note_written(session, &ended_pids)) session_ended(session.id, ended_pids);
    return {};
}

Result<CreateOutcome> SessionStore::create_if_absent(Session session) {
    // More ended sessions of one id than this is no history worth keeping a name for.
    constexpr uint64_t kMaxSuffix = 100000;
    const std::string base = session.id;
    const time::Timestamp t0 = now();
    CreateOutcome out;
    auto r = db_.transaction([&](store::Txn& t) -> Result<void> {
        for (uint64_t n = 1; n <= kMaxSuffix; ++n) {
            std::string id = n == 1 ? base : base + "-" + std::to_string(n);
            auto cur = t.get(sessions_, id);
            if (!cur) return fail(std::move(cur.error()));
            if (*cur) {
                auto stored = read(**cur, t0);
                // An unreadable document is kept as it is: the name goes to the next free id.
                if (stored && stored->live()) {
                    out.id = std::move(id);
                    out.created = false;
                    return {};
                }
                continue;
            }
            session.id = id;
            if (auto w = t.insert(sessions_, id, encode_session(session)); !w) return w;
            out.id = std::move(id);
            out.created = true;
            return {};
        }
        return fail("no free session id for " + base);
    });
    if (!r) {
        create_failures_.failed(r.error(), 1, base);
        return fail(std::move(r.error()));
    }
    write_ok();
    if (out.created) note_written(session);
    return out;
}

std::optional<Session> SessionStore::get(std::string_view id) const {
    std::shared_lock batch(batch_mu_);
    auto v = sessions_.get(id);
    if (!v || !*v) return std::nullopt;
    auto s = read(**v, now());
    if (s) apply_pending(*s);
    return s;
}

std::vector<Session> SessionStore::list() const {
    std::vector<Session> out;
    for_each_session([&](Session&& s) { out.push_back(std::move(s)); });
    std::stable_sort(out.begin(), out.end(),
                     [](const Session& a, const Session& b) { return a.start_time > b.start_time; });
    return out;
}

std::optional<Session> SessionStore::find_by_pid(uint32_t pid) {
    std::string id;
    {
        std::shared_lock lock(index_mu_);
        auto it = pid_index_.find(pid);
        if (it == pid_index_.end()) return std::nullopt;
        id = it->second;
    }
    auto s = get(id);
    if (!s) return std::nullopt;
    if (s->live()) {
        std::lock_guard lock(live_mu_);
        if (lists_pid(id, pid)) return s;
    }
    std::unique_lock lock(index_mu_);
    // Only the stale mapping goes: a registration that replaced it meanwhile stays.
    auto it = pid_index_.find(pid);
    if (it != pid_index_.end() && it->second == id) pid_index_.erase(it);
    return std::nullopt;
}

std::optional<std::string> SessionStore::live_session_of_pid(uint32_t pid) {
    std::string id;
    {
        std::shared_lock lock(index_mu_);
        auto it = pid_index_.find(pid);
        if (it == pid_index_.end()) return std::nullopt;
        id = it->second;
    }
    std::lock_guard lock(live_mu_);
    if (lists_pid(id, pid)) return id;
    return std::nullopt;
}

bool SessionStore::lists_pid(std::string_view id, uint32_t pid) const {
    auto it = live_pids_.find(id);
    return it != live_pids_.end() && it->second.contains(pid);
}

Result<void> SessionStore::register_pid(std::string_view id, uint32_t pid) {
    auto r = modify(id, [&](Session& s) {
        // A pid listed already leaves the document as it is.
        if (std::find(s.pids.begin(), s.pids.end(), pid) != s.pids.end()) return false;
        s.pids.push_back(pid);
        return true;
    });
    {
        std::unique_lock lock(index_mu_);
        pid_index_[pid] = std::string(id);
    }
    if (!r) return fail(std::move(r.error()));
    return {};
}

void SessionStore::register_pid_grouped(std::string_view id, uint32_t pid) {
    bool fresh = false;
    {
        std::lock_guard lock(live_mu_);
        if (live_.find(id) == live_.end()) return;
        auto it = live_pids_.find(id);
        if (it == live_pids_.end()) it = live_pids_.try_emplace(std::string(id)).first;
        fresh = it->second.insert(pid).second;
    }
    {
        std::unique_lock lock(index_mu_);
        auto [it, added] = pid_index_.try_emplace(pid, id);
        if (!added && it->second != id) it->second = std::string(id);
    }
    if (fresh) add_grouped(id, PidAdded{pid});
}

std::vector<uint32_t> SessionStore::live_pids(std::string_view id) const {
    std::lock_guard lock(live_mu_);
    auto it = live_pids_.find(id);
    if (it == live_pids_.end()) return {};
    return {it->second.begin(), it->second.end()};
}

std::vector<uint32_t> SessionStore::forget_pids(std::string_view id, std::vector<uint32_t> pids) {
    std::vector<uint32_t> dead;
    {
        std::lock_guard lock(live_mu_);
        auto it = live_pids_.find(id);
        if (it == live_pids_.end()) return {};
        for (uint32_t pid : pids)
            if (it->second.erase(pid) > 0) dead.push_back(pid);
    }
    if (dead.empty()) return dead;
    std::sort(dead.begin(), dead.end());
    {
        std::unique_lock lock(index_mu_);
        for (uint32_t pid : dead) {
            auto it = pid_index_.find(pid);
            if (it != pid_index_.end() && it->second == id) pid_index_.erase(it);
        }
    }
    add_grouped(id, PidsRemoved{dead});
    return dead;
}

size_t SessionStore::pid_index_size() const {
    std::shared_lock lock(index_mu_);
    return pid_index_.size();
}

std::optional<std::string> SessionStore::pid_index_lookup(uint32_t pid) const {
    std::shared_lock lock(index_mu_);
    auto it = pid_index_.find(pid);
    if (it == pid_index_.end()) return std::nullopt;
    return it->second;
}

// ---------------------------------------------------------------------------------------------

Result<store::Tree> SessionStore::events_tree(std::string_view id) const {
    group_->flush();
    return db_.open_tree(events_tree_name(id));
}

Result<SessionStore::EventTree*> SessionStore::event_tree_in(store::Txn& t, const std::string& tree_name) {
    auto it = trees_.find(tree_name);
    if (it == trees_.end()) {
        auto tree = t.open_tree(tree_name);
        if (!tree) return fail(std::move(tree.error()));
        auto n = t.len(*tree);
        if (!n) return fail(std::move(n.error()));
        it = trees_.emplace(tree_name, EventTree{std::move(*tree), *n}).first;
    }
    return &it->second;
}

void SessionStore::apply_pending(Session& s) const {
    std::lock_guard lock(pending_mu_);
    auto it = pending_.find(s.id);
    if (it == pending_.end()) return;
    if (it->second.events > 0) {
        s.event_count += it->second.events;
        s.last_event_at = it->second.last_event_at;
    }
    // Trimmed once at the end, with the same result as after each change.
    for (const auto& c : it->second.changes) (void)apply_change(s, c, false);
    trim_escalations(s);
    trim_priv_esc(s);
    trim_pids(s);
}

void SessionStore::flush_events() { group_->flush(); }

SessionStore::Pending& SessionStore::pending_of(std::string_view id) {
    auto it = pending_.find(id);
    if (it == pending_.end()) it = pending_.try_emplace(std::string(id)).first;
    return it->second;
}

void SessionStore::append_event_grouped(std::string_view id, const SecurityEvent& event, std::string json) {
    {
        std::lock_guard lock(pending_mu_);
        Pending& p = pending_of(id);
        ++p.events;
        p.last_event_at = event.timestamp;
    }
    if (json.empty()) json = event.to_json();
    group_->add(GroupedEntry{std::string(id), GroupedEvent{event.timestamp, std::move(json)}});
}

bool SessionStore::apply_change(Session& s, const GroupedChange& change, bool trim) {
    if (const auto* e = std::get_if<GroupedEvent>(&change)) {
        ++s.event_count;
        s.last_event_at = e->timestamp;
        return false;
    }
    if (const auto* r = std::get_if<GroupedRequest>(&change)) {
        s.escalations.push_back(**r);
        return trim && trim_escalations(s);
    }
    if (const auto* f = std::get_if<FoldedRequest>(&change)) {
        // A request dropped meanwhile takes its repeat with it; a resolved one takes none.
        for (auto& e : s.escalations)
            if (e.id == f->escalation_id && !e.resolved()) {
                e.count = e.count.value_or(1) + 1;
                e.last_requested_at = f->at;
                break;
            }
        return false;
    }
    if (const auto* p = std::get_if<PrivEscEvent>(&change)) {
        s.priv_esc_events.push_back(*p);
        mark_priv_esc(s);
        return trim && trim_priv_esc(s);
    }
    if (const auto* a = std::get_if<PidAdded>(&change)) {
        if (std::find(s.pids.begin(), s.pids.end(), a->pid) == s.pids.end()) s.pids.push_back(a->pid);
        if (trim) trim_pids(s);
        return false;
    }
    if (const auto* gone = std::get_if<PidsRemoved>(&change)) {
        std::erase_if(s.pids, [&](uint32_t p) { return std::binary_search(gone->pids.begin(), gone->pids.end(), p); });
        return false;
    }
    const auto& flag = std::get<PrivilegedFlag>(change);
    if (!s.privileged) {
        s.privileged = true;
        s.privileged_reason = flag.reason;
    }
    return false;
}

void SessionStore::add_grouped(std::string_view id, GroupedChange change) {
    {
        std::lock_guard lock(pending_mu_);
        pending_of(id).changes.push_back(change);
    }
    group_->add(GroupedEntry{std::string(id), std::move(change)});
}

SessionStore::EscalationView* SessionStore::view_of(std::string_view id, std::unique_lock<std::mutex>& lock,
                                                    std::optional<EscalationView>& scratch) {
    if (auto it = views_.find(id); it != views_.end()) return &it->second;
    const uint64_t epoch = views_epoch_;
    lock.unlock();
    // With the grouped changes not yet committed, as every read sees it.
    auto s = get(id);
    lock.lock();
    if (!s) return nullptr;
    EscalationView v;
    v.total = s->escalations.size();
    for (const auto& e : s->escalations) {
        if (e.resolved() || resolving_.contains(e.id)) {
            ++v.resolved;
            continue;
        }
        const FoldKey fk = fold_key(e.tool_name, e.reason);
        const uint64_t serial = v.next_serial++;
        // The oldest of equal pending requests takes the repeats.
        v.by_key.try_emplace(fk, EscalationView::Folding{e.id, serial});
        v.pending.push_back({serial, fk});
    }
    v.priv_esc = s->priv_esc_events.size();
    v.privileged = s->privileged;
    // Something forgot the session while it was read: this view serves this call only.
    if (views_epoch_ != epoch || !s->live()) {
        scratch = std::move(v);
        return &*scratch;
    }
    return &views_.insert_or_assign(std::string(id), std::move(v)).first->second;
}

std::optional<GroupedEscalation> SessionStore::escalate_grouped(std::string_view id, std::string_view tool_name,
                                                                std::string_view reason) {
    {
        std::lock_guard lock(live_mu_);
        if (live_.find(id) == live_.end()) return std::nullopt;
    }
    const std::string_view tool = escalation_text(tool_name);
    const std::string_view why = escalation_text(reason);
    const FoldKey key = fold_key(tool, why);
    const time::Timestamp t = now();
    GroupedEscalation out;
    bool dropped = false;
    {
        std::unique_lock lock(views_mu_);
        std::optional<EscalationView> scratch;
        EscalationView* v = view_of(id, lock, scratch);
        if (!v) return std::nullopt;
        auto [it, fresh] = v->by_key.try_emplace(key);
        if (!fresh) {
            out.id = it->second.id;
            out.folded = true;
        } else {
            out.id = digest::uuid_v4();
            const uint64_t serial = v->next_serial++;
            it->second = {out.id, serial};
            ++v->total;
            v->pending.push_back({serial, key});
            // As trim_escalations will do to the session.
            while (v->total > kMaxEscalations) {
                --v->total;
                dropped = true;
                out.at_cap = true;
                if (v->resolved > 0) {
                    --v->resolved;
                    continue;
                }
                const EscalationView::Pending old = v->pending.front();
                v->pending.pop_front();
                if (auto k = v->by_key.find(old.key); k != v->by_key.end() && k->second.serial == old.serial)
                    v->by_key.erase(k);
            }
        }
    }
    if (out.folded) {
        add_grouped(id, FoldedRequest{out.id, t});
    } else {
        auto e = std::make_shared<EscalationRequest>();
        e->id = out.id;
        e->session_id = std::string(id);
        e->tool_name = std::string(tool);
        e->reason = std::string(why);
        e->requested_at = t;
        add_grouped(id, GroupedRequest(std::move(e)));
    }
    if (dropped) warn_list_full(id);
    return out;
}

void SessionStore::record_priv_esc_grouped(std::string_view id, PrivEscEvent event) {
    bool dropped = false;
    {
        std::unique_lock lock(views_mu_);
        std::optional<EscalationView> scratch;
        EscalationView* v = view_of(id, lock, scratch);
        if (!v) return;
        v->privileged = true;
        if (++v->priv_esc > kMaxPrivEscEvents) {
            v->priv_esc = kMaxPrivEscEvents;
            dropped = true;
        }
    }
    add_grouped(id, std::move(event));
    if (dropped) warn_list_full(id);
}

bool SessionStore::set_privileged_grouped(std::string_view id, std::string_view reason) {
    {
        std::unique_lock lock(views_mu_);
        std::optional<EscalationView> scratch;
        EscalationView* v = view_of(id, lock, scratch);
        if (!v || v->privileged) return false;
        v->privileged = true;
    }
    add_grouped(id, PrivilegedFlag{std::string(reason)});
    return true;
}

void SessionStore::commit_grouped(std::vector<GroupedEntry>& batch) {
    // What the fallback finds to do once the lock is let go: sessions whose write failed are read
    // back into the live index, sessions that ended go to the end hook (both read the store, which
    // takes batch_mu_ shared).
    std::vector<std::string> failed_ids;
    std::vector<std::pair<std::string, std::vector<uint32_t>>> ended_ids;
    uint64_t failed = 0;
    std::optional<Error> cause;
    std::unique_lock exclusive(batch_mu_);
    const time::Timestamp t0 = now();
    // Each session once, in the order of its first entry, with its entries and how many of them
    // are events and new requests.
    struct OfSession {
        std::vector<size_t> idx;
        size_t events = 0;
        size_t requests = 0;
    };
    std::vector<std::string_view> order;
    std::unordered_map<std::string_view, OfSession> by_session;
    for (size_t i = 0; i < batch.size(); ++i) {
        auto [it, fresh] = by_session.try_emplace(batch[i].id);
        if (fresh) order.push_back(batch[i].id);
        OfSession& of = it->second;
        of.idx.push_back(i);
        of.events += std::holds_alternative<GroupedEvent>(batch[i].change) ? 1 : 0;
        of.requests += std::holds_alternative<GroupedRequest>(batch[i].change) ? 1 : 0;
    }
    uint64_t capped = 0;
    std::vector<std::string> touched;
    // The batch in one transaction.
    auto stored_batch = [&] { return db_.transaction([&](store::Txn& t) -> Result<void> {
        capped = 0;
        for (std::string_view id : order) {
            auto cur = t.get(sessions_, id);
            if (!cur) return fail(std::move(cur.error()));
            if (!*cur) continue;
            auto s = read(**cur, t0);
            if (!s) continue;
            const OfSession& of = by_session[id];
            const auto& idx = of.idx;
            s->escalations.reserve(s->escalations.size() + of.requests);
            for (size_t i : idx) (void)apply_change(*s, batch[i].change, false);
            trim_escalations(*s);
            trim_priv_esc(*s);
            trim_pids(*s);
            // The document was just read in this transaction: it is there to be replaced.
            auto w = t.replace(sessions_, id, encode_session(*s, (*cur)->size()));
            if (!w) return fail(std::move(w.error()));
            if (of.events == 0) continue;

            const std::string tree_name = events_tree_name(id);
            touched.push_back(tree_name);
            std::lock_guard lock(trees_mu_);
            auto it = event_tree_in(t, tree_name);
            if (!it) return fail(std::move(it.error()));
            EventTree& tree = **it;
            for (size_t i : idx) {
                const auto* e = std::get_if<GroupedEvent>(&batch[i].change);
                if (!e) continue;
                if (tree.stored >= kMaxStoredEvents) {
                    ++capped;
                    continue;
                }
                if (auto w = t.insert(tree.tree, event_key(e->timestamp, next_event_seq()), e->json); !w) return w;
                ++tree.stored;
            }
        }
        return {};
    }); };
    // One entry at a time, so that only the entries that fail themselves are lost. This runs
    // under batch_mu_: only paths that do not take it (the store's transactions, the live index).
    auto one_by_one = [&] {
        for (const auto& entry : batch) {
            std::optional<Error> err;
            if (const auto* e = std::get_if<GroupedEvent>(&entry.change)) {
                auto w = append_event_now(entry.id, e->timestamp, e->json, false);
                if (!w) err = std::move(w.error());
            } else {
                auto w = modify_stored(entry.id, [&](Session& s) {
                    (void)apply_change(s, entry.change);
                    return true;
                });
                if (!w) err = std::move(w.error());
                else if (w->ended) ended_ids.emplace_back(entry.id, std::move(w->ended_pids));
            }
            if (err) {
                ++failed;
                cause = std::move(err);
                if (failed_ids.empty() || failed_ids.back() != entry.id) failed_ids.push_back(entry.id);
            }
        }
    };
    try {
        auto r = stored_batch();
        if (r) {
            over_cap_.fetch_add(capped, std::memory_order_relaxed);
        } else {
            {
                // The counts of the rolled-back transaction are off; read them again next time.
                std::lock_guard lock(trees_mu_);
                for (const auto& name : touched) trees_.erase(name);
            }
            one_by_one();
        }
    } catch (const std::exception& e) {
        // The entries not yet stored are lost; the pending changes below go all the same, so that
        // no reader sees what the store does not hold.
        failed = batch.size();
        cause = Error(e.what()).context("commit grouped session changes");
    }
    {
        // The batch's share of each session's pending changes goes.
        std::lock_guard lock(pending_mu_);
        for (std::string_view id : order) {
            auto it = pending_.find(id);
            if (it == pending_.end()) continue;
            const OfSession& of = by_session[id];
            const size_t changes = of.idx.size() - of.events;
            Pending& p = it->second;
            p.events -= std::min<uint64_t>(p.events, of.events);
            p.changes.erase(p.changes.begin(),
                            p.changes.begin() + static_cast<ptrdiff_t>(std::min(changes, p.changes.size())));
            if (p.events == 0 && p.changes.empty()) pending_.erase(it);
        }
    }
    exclusive.unlock();

    if (failed > 0) {
        write_failures_.failed(*cause, failed, failed_ids.empty() ? std::string_view() : failed_ids.back());
        std::sort(failed_ids.begin(), failed_ids.end());
        failed_ids.erase(std::unique(failed_ids.begin(), failed_ids.end()), failed_ids.end());
        for (const auto& id : failed_ids) refresh_live(id);
    } else {
        write_ok();
    }
    for (const auto& [id, pids] : ended_ids) session_ended(id, pids);
}

Result<AppendOutcome> SessionStore::append_event(std::string_view id, const SecurityEvent& event) {
    group_->flush();
    return append_event_now(id, event.timestamp, event.to_json());
}

Result<AppendOutcome> SessionStore::append_event_now(std::string_view id, time::Timestamp timestamp,
                                                     std::string_view json, bool log_failure) {
    const time::Timestamp t0 = now();
    const std::string tree_name = events_tree_name(id);
    AppendOutcome out = AppendOutcome::UnknownSession;
    bool at_event = false;
    auto r = db_.transaction([&](store::Txn& t) -> Result<void> {
        auto cur = t.get(sessions_, id);
        if (!cur || !*cur) return {};
        auto s = read(**cur, t0);
        if (!s) return {};
        s->event_count += 1;
        s->last_event_at = timestamp;
        if (auto w = t.insert(sessions_, id, encode_session(*s)); !w) return w;

        at_event = true;
        std::lock_guard lock(trees_mu_);
        auto found = event_tree_in(t, tree_name);
        if (!found) return fail(std::move(found.error()));
        EventTree& tree = **found;
        if (tree.stored >= kMaxStoredEvents) {
            out = AppendOutcome::Capped;
            return {};
        }
        if (auto w = t.insert(tree.tree, event_key(timestamp, next_event_seq()), json); !w) return w;
        ++tree.stored;
        out = AppendOutcome::Stored;
        return {};
    });
    if (!r) {
        {
            // The count of a rolled-back transaction is off; read it again next time.
            std::lock_guard lock(trees_mu_);
            trees_.erase(tree_name);
        }
        if (log_failure) (at_event ? write_failures_ : update_failures_).failed(r.error(), 1, id);
        return fail(std::move(r.error()));
    }
    if (log_failure) write_ok();
    if (out == AppendOutcome::Capped) over_cap_.fetch_add(1, std::memory_order_relaxed);
    return out;
}

EventCursor SessionStore::event_cursor(std::string_view id, bool newest_first) const {
    auto tree = events_tree(id);
    return EventCursor(tree ? std::optional<store::Tree>(std::move(*tree)) : std::nullopt, newest_first);
}

Result<std::optional<EventCursor::Item>> EventCursor::next() {
    // A key begins with the time as a two's-complement number read unsigned: times before 1970
    // sort after every later one, so each sign is walked as its own range.
    static const std::string kSignBit("\x80", 1);
    while (tree_ && part_ < 2) {
        if (!cursor_) {
            const bool later_times = (part_ == 0) == newest_first_;
            auto range = later_times ? store::Range::below(kSignBit) : store::Range::at_least(kSignBit);
            cursor_.emplace(tree_->iter(std::move(range), newest_first_ ? store::Order::Descending : store::Order::Ascending));
        }
        auto entry = cursor_->next();
        if (!entry) return fail(std::move(entry.error()));
        if (!*entry) {
            cursor_.reset();
            ++part_;
            continue;
        }
        auto e = SecurityEvent::from_json((*entry)->value);
        if (!e) continue;
        return Item{std::move((*entry)->key), std::move(*e)};
    }
    return std::optional<Item>();
}

std::vector<SecurityEvent> SessionStore::get_events(std::string_view id) const {
    std::vector<SecurityEvent> out;
    auto tree = events_tree(id);
    if (!tree) return out;
    (void)tree->for_each(store::Range::all(), store::Order::Descending, [&](std::string_view, std::string_view value) {
        auto e = SecurityEvent::from_json(value);
        if (e) out.push_back(std::move(*e));
        return true;
    });
    std::stable_sort(out.begin(), out.end(),
                     [](const SecurityEvent& a, const SecurityEvent& b) { return a.timestamp > b.timestamp; });
    return out;
}

// ---------------------------------------------------------------------------------------------

void SessionStore::expire_stale() {
    const time::Timestamp t0 = now();
    enum class Verdict { Keep, Expire, Terminate };
    auto decide = [&](const Session& s) {
        if (!s.live()) return Verdict::Keep;
        if (s.ttl_secs) {
            auto el = elapsed_secs(s.start_time, now());
            if (el && static_cast<uint64_t>(*el) >= *s.ttl_secs) return Verdict::Expire;
            // Real time elapsed since the session was made or loaded, whatever the wall clock did.
            if (past_ttl_deadline(s.id)) return Verdict::Expire;
        }
        auto idle = elapsed_secs(s.last_event_at, t0);
        if (!idle || *idle <= kIdleTerminateSecs || s.pids.empty()) return Verdict::Keep;
        for (uint32_t pid : s.pids)
            if (alive(pid)) return Verdict::Keep;
        return Verdict::Terminate;
    };

    std::vector<std::string> candidates;
    for_each_session([&](Session&& s) {
        if (decide(s) != Verdict::Keep) candidates.push_back(std::move(s.id));
    });
    for (const auto& id : candidates) {
        // Decided again on the stored document, so that an event or a state change that came
        // in meanwhile is respected.
        (void)modify(
            id,
            [&](Session& s) {
                switch (decide(s)) {
                    case Verdict::Keep: return false;
                    case Verdict::Expire: s.state = SessionState::Expired; break;
                    case Verdict::Terminate: s.state = SessionState::Terminated; break;
                }
                s.end_time = t0;
                return true;
            },
            false);
    }
}

// ---------------------------------------------------------------------------------------------

Result<bool> SessionStore::approve(std::string_view id) {
    bool approved = false;
    auto r = modify(id, [&](Session& s) {
        if (s.state == SessionState::WaitingApproval) {
            s.state = SessionState::Active;
            approved = true;
        }
        return true;
    });
    if (!r) return fail(std::move(r.error()));
    return *r && approved;
}

Result<std::optional<std::string>> SessionStore::escalate(std::string_view id, std::string_view tool_name,
                                                          std::string_view reason, std::string_view escalation_id) {
    std::optional<std::string> new_id;
    bool dropped = false;
    auto r = modify(id, [&](Session& s) {
        new_id.reset();
        dropped = false;
        if (!s.live()) return true;
        EscalationRequest e;
        e.id = escalation_id.empty() ? digest::uuid_v4() : std::string(escalation_id);
        e.session_id = std::string(id);
        e.tool_name = std::string(escalation_text(tool_name));
        e.reason = std::string(escalation_text(reason));
        e.requested_at = now();
        new_id = e.id;
        s.escalations.push_back(std::move(e));
        dropped = trim_escalations(s);
        return true;
    });
    forget_view(id);
    if (dropped) warn_list_full(id);
    if (!r) return fail(std::move(r.error()));
    if (!*r) return std::optional<std::string>();
    return new_id;
}

Result<bool> SessionStore::resolve_escalation(std::string_view id, std::string_view escalation_id, bool approved,
                                              std::string_view reviewer) {
    bool resolved = false;
    {
        // The loop's view lets go of the request before it is written resolved: a denial that
        // comes meanwhile makes a request of its own instead of folding into this one.
        std::lock_guard lock(views_mu_);
        resolving_.insert(std::string(escalation_id));
        ++views_epoch_;
        if (auto it = views_.find(id); it != views_.end()) views_.erase(it);
    }
    struct Resolved {
        SessionStore* store;
        std::string_view escalation_id;
        ~Resolved() {
            std::lock_guard lock(store->views_mu_);
            store->resolving_.erase(std::string(escalation_id));
        }
    } resolved_after{this, escalation_id};
    // A request of the loop that is still grouped is stored first, so that it can be found.
    group_->flush();
    auto r = modify(id, [&](Session& s) {
        auto it = std::find_if(s.escalations.begin(), s.escalations.end(),
                               [&](const EscalationRequest& e) { return e.id == escalation_id && !e.resolved(); });
        if (it == s.escalations.end()) return true;
        it->approved = approved;
        it->reviewer = std::string(reviewer);
        it->resolved_at = now();
        // EXPIRED and TERMINATED are final: the decision is recorded, the state stays.
        if (s.live()) {
            if (approved) {
                s.state = SessionState::Active;
            } else {
                s.state = SessionState::Terminated;
                s.end_time = now();
            }
        }
        resolved = true;
        return true;
    });
    forget_view(id);
    if (!r) return fail(std::move(r.error()));
    return *r && resolved;
}

Result<std::optional<std::string>> SessionStore::provision_jit(std::string_view id, std::string_view scope,
                                                               uint64_t ttl_secs, std::string_view jit_id) {
    const time::Timestamp granted = now();
    constexpr uint64_t kMaxSecs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1'000'000'000ULL;
    const int64_t base = time::unix_nanos(granted);
    if (ttl_secs > kMaxSecs ||
        base > std::numeric_limits<int64_t>::max() - static_cast<int64_t>(ttl_secs) * 1'000'000'000LL)
        return fail("JIT lifetime of " + std::to_string(ttl_secs) + " s is out of range");
    const time::Timestamp expires = granted + std::chrono::seconds(static_cast<int64_t>(ttl_secs));

    std::optional<std::string> new_id;
    auto r = modify(id, [&](Session& s) {
        JitIdentity g;
        g.id = jit_id.empty() ? digest::uuid_v4() : std::string(jit_id);
        g.scope = std::string(scope);
        g.granted_at = granted;
        g.expires_at = expires;
        g.revoked = false;
        if (std::find(s.granted_access.begin(), s.granted_access.end(), scope) == s.granted_access.end())
            s.granted_access.emplace_back(scope);
        new_id = g.id;
        s.jit_identities.push_back(std::move(g));
        return true;
    });
    if (!r) return fail(std::move(r.error()));
    if (!*r) return std::optional<std::string>();
    return new_id;
}

Result<bool> SessionStore::revoke_jit(std::string_view id, std::string_view jit_id) {
    bool found = false;
    auto r = modify(id, [&](Session& s) {
        for (auto& g : s.jit_identities)
            if (g.id == jit_id) {
                g.revoked = true;
                found = true;
                break;
            }
        return true;
    });
    if (!r) return fail(std::move(r.error()));
    return *r && found;
}

Result<bool> SessionStore::decommission_jit(std::string_view id) {
    return modify(id, [](Session& s) {
        for (auto& g : s.jit_identities) g.revoked = true;
        return true;
    });
}

Result<bool> SessionStore::set_privileged(std::string_view id, std::string_view reason) {
    return set_privileged(id, std::string(reason));
}

Result<bool> SessionStore::set_privileged(std::string_view id, std::string&& reason) {
    auto r = modify(id, [&](Session& s) {
        if (!s.privileged) {
            s.privileged = true;
            s.privileged_reason = std::move(reason);
        }
        return true;
    });
    forget_view(id);
    return r;
}

Result<bool> SessionStore::record_priv_esc(std::string_view id, PrivEscEvent event) {
    bool dropped = false;
    auto r = modify(id, [&](Session& s) {
        s.priv_esc_events.push_back(event);
        mark_priv_esc(s);
        dropped = trim_priv_esc(s);
        return true;
    });
    forget_view(id);
    if (dropped) warn_list_full(id);
    return r;
}

Result<bool> SessionStore::terminate(std::string_view id) {
    bool ended = false;
    // The pids leave the index as the session ends (session_ended).
    auto r = modify(id, [&](Session& s) {
        if (s.live()) {
            s.state = SessionState::Terminated;
            s.end_time = now();
            ended = true;
        }
        return true;
    });
    if (!r) return fail(std::move(r.error()));
    return ended;
}

bool SessionStore::has_approved_session() const {
    std::lock_guard lock(live_mu_);
    return std::any_of(live_.begin(), live_.end(),
                       [](const auto& e) { return e.second.state == SessionState::Active; });
}

bool SessionStore::has_unapproved_sessions() const {
    std::lock_guard lock(live_mu_);
    return std::any_of(live_.begin(), live_.end(),
                       [](const auto& e) { return e.second.state == SessionState::WaitingApproval; });
}

}  // namespace hv::session
