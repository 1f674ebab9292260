#pragma once
// The session store: every agent session as one JSON document in the tree "sessions" (key: the
// session id), each session's events in its own tree "events:{id}", and an in-memory index from
// pid to session id.
//
// Every change of a stored session is a read-modify-write in one BEGIN IMMEDIATE transaction,
// so concurrent changes of one session never lose each other's updates. A write that fails is
// logged and returned as an error; an unknown or unreadable session is not an error (false or
// nullopt). Undecodable documents count as absent everywhere and are never logged.
//
// A JIT grant whose `expires_at` has come is revoked for every reader: each session read from
// the store shows it revoked, and the next write-back stores it so.
//
// Lock order: the store's own transaction, then `trees_mu_`; the pid index lock is never held
// across a store read or write (except the rebuild at open, before anyone else has the store).
//
// The kernel-event loop's escalations, privilege-escalation records, privilege flags and new pids
// join the group commit of its event appends: no per-event rewrite of a session document. The
// pids of each live session are kept in memory as a set; the stored `pids` list holds at most the
// kMaxStoredPids most recent of them.
#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/event.hpp"
#include "common/failure_tally.hpp"
#include "session/session.hpp"
#include "store/group_commit.hpp"
#include "store/store.hpp"

namespace hv::session {

inline constexpr uint64_t kMaxStoredEvents = 10000;
inline constexpr int64_t kIdleTerminateSecs = 120;
inline constexpr std::string_view kPrivEscReason = "privilege_escalation_detected";
// A session keeps at most this many escalation requests and as many privilege-escalation
// records. Beyond that the oldest resolved request gives way first, then the oldest pending one;
// of the records, the oldest. Each session that loses one says so once.
inline constexpr size_t kMaxEscalations = 1000;
inline constexpr size_t kMaxPrivEscEvents = 1000;
inline constexpr std::string_view kEscalationListFull = "Session escalation list full — oldest entries dropped";
// An escalation's tool name (the target, for the loop's) and reason keep at most their first
// this many bytes, cut at a character boundary.
inline constexpr size_t kMaxEscalationText = 4096;
// A stored session lists at most this many pids, the most recently registered; the live set in
// memory keeps every registered pid until it is pruned as dead or the session ends.
inline constexpr size_t kMaxStoredPids = 1024;

// The first kMaxEscalationText bytes of a text, as an escalation keeps it.
std::string_view escalation_text(std::string_view text);

// The 16-byte key of a session event: the timestamp as big-endian signed nanoseconds, then the
// sequence number, big-endian.
std::string event_key(time::Timestamp ts, uint64_t seq);

// true when `kill(pid, 0)` succeeds or fails only with EPERM. Pids that kill() would take for
// a process group (0, and values above the largest pid_t) are never alive.
bool pid_alive(uint32_t pid);

// A live session (PENDING, ACTIVE or WAITING_APPROVAL) as the live-session index holds it.
struct LiveSession {
    std::string id;
    std::string actor;
    time::Timestamp start_time{};
    SessionState state = SessionState::Pending;
};

// A JIT grant stored as in force whose expiry time had passed when the store was opened: it
// lapsed while nobody was there to revoke its access.
struct LapsedGrant {
    std::string session_id;
    std::string jit_id;
    std::string scope;
    time::Timestamp expires_at{};
};

// What create_if_absent did.
struct CreateOutcome {
    std::string id;        // the id of the session now to be used
    bool created = false;  // false: a live session of that id was stored already
};

// What escalate_grouped did with a denied access.
struct GroupedEscalation {
    std::string id;       // the new request's id, or that of the pending request it was folded into
    bool folded = false;  // a repeat: counted on that request, nothing new made
    bool at_cap = false;  // a new request of a list at its cap: an older one gave way to it
};

enum class AppendOutcome {
    UnknownSession,  // nothing stored, nothing counted
    Stored,          // counted and stored
    Capped,          // counted; the event tree already holds the maximum
};

// The stored events of one session one at a time, in the order of SessionStore::get_events
// (newest first) or its reverse, read from the store in chunks. Records that do not decode are
// skipped. Events stored while the cursor runs may or may not be seen.
class EventCursor {
public:
    struct Item {
        std::string key;  // the event's key in its tree
        SecurityEvent event;
    };
    // The next event, nullopt at the end.
    Result<std::optional<Item>> next();

private:
    friend class SessionStore;
    EventCursor(std::optional<store::Tree> tree, bool newest_first) : tree_(std::move(tree)), newest_first_(newest_first) {}
    std::optional<store::Tree> tree_;
    bool newest_first_;
    int part_ = 0;  // keys of times from 1970 on, then those before (newest first); the reverse otherwise
    std::optional<store::Cursor> cursor_;
};

class SessionStore {
public:
    struct Hooks {
        Clock clock;                             // default: the system clock
        std::function<bool(uint32_t)> pid_alive;  // default: session::pid_alive
    };

    // Opens (creating when missing) the store in `dir`, migrates WAITING_APPROVAL sessions to
    // ACTIVE and rebuilds the pid index.
    static Result<std::shared_ptr<SessionStore>> open(const std::filesystem::path& dir, Hooks hooks = {});
    // An empty store that lives as long as the process and leaves nothing behind.
    static Result<std::shared_ptr<SessionStore>> open_temp(Hooks hooks = {});
    // The daemon's store directory: /var/lib/halvorin/sessions as root, else "halvorin-sessions"
    // in the temporary directory (created 0700, refused when it is a symbolic link or belongs to
    // another user).
    static std::filesystem::path default_dir();
    // open(default_dir()); when that fails, WARN "Failed to open persistent session store, using
    // temporary" and open_temp(). Fails only when the temporary store fails too.
    static Result<std::shared_ptr<SessionStore>> open_default(Hooks hooks = {});

    // Stores the session under its id, replacing any stored one; the pid index is not touched.
    Result<void> create(Session session);
    // Stores the session unless one of its id is stored, in one transaction: a live stored one is
    // kept and its id returned; an ended one is kept too and the session is stored as
    // "{id}-2" (then "-3", ...) instead. The pid index is not touched.
    Result<CreateOutcome> create_if_absent(Session session);
    // The live sessions, newest `start_time` first (equal times: ascending id), from an
    // in-memory index kept with every write: no store read.
    std::vector<LiveSession> live_sessions() const;
    // The id of the first of live_sessions() whose actor contains `process` or is contained in
    // it (an empty actor or process matches nothing). Answers for a name are kept until the live
    // set changes, so a build's thousands of new pids cost one look at the live set per name,
    // not a copy of it each. At most kMaxActorAnswers are kept, for names of at most
    // kMaxAnsweredName bytes (a kernel process name has 15).
    std::optional<std::string> live_session_by_actor(std::string_view process) const;
    static constexpr size_t kMaxActorAnswers = 1024;
    static constexpr size_t kMaxAnsweredName = 256;
    // The pids of the sessions that were terminated at `since` or later (at most
    // kRecentEndsKept ago), from an in-memory record kept with every write: no store read. The
    // record keeps the latest kMaxRecentEnds ends.
    std::unordered_set<uint32_t> pids_ended_since(time::Timestamp since) const;
    static constexpr std::chrono::seconds kRecentEndsKept{60};
    static constexpr size_t kMaxRecentEnds = 4096;
    // How many live sessions there are, and the id of the only one when there is exactly one.
    size_t live_count() const;
    // One read of the sessions tree: whether the store answers.
    Result<void> check_readable() const;
    std::optional<std::string> only_live_session() const;
    std::optional<Session> get(std::string_view id) const;
    // Every readable session, newest `start_time` first (equal times: ascending id).
    std::vector<Session> list() const;
    // The grants that had lapsed when the store was opened (readers see them revoked already);
    // whoever opened the store revokes their access.
    const std::vector<LapsedGrant>& lapsed_at_open() const { return lapsed_at_open_; }
    // Calls `fn` for every readable session in ascending id order, read from the store in
    // chunks (so that a caller need not hold every session at once). No lock is held during `fn`.
    void for_each(const std::function<void(Session&&)>& fn) const { for_each_session(fn); }
    // A live session that lists the pid, through the pid index.
    std::optional<Session> find_by_pid(uint32_t pid);
    // The id of the session find_by_pid gives, answered from the in-memory indexes alone (no
    // store read, no wait for a group commit): the kernel-event loop asks this for every event.
    // Unlike find_by_pid it leaves a stale index entry in place.
    std::optional<std::string> live_session_of_pid(uint32_t pid);
    // Adds the pid to the session (once; the stored list keeps its kMaxStoredPids newest) and maps
    // it to the session in the index, also when the session is unknown.
    Result<void> register_pid(std::string_view id, uint32_t pid);
    // The kernel-event loop's form: a pid new to a live session joins its live set and the index at
    // once and its stored list through the group commit. Nothing for a session that is not live.
    void register_pid_grouped(std::string_view id, uint32_t pid);
    // The live set of a session (every pid registered and not pruned since), none when the
    // session is not live. In no particular order.
    std::vector<uint32_t> live_pids(std::string_view id) const;
    // Drops pids (dead ones, as the reaper finds them) from a live session's live set, the index
    // and, through the group commit, the stored list; those of them it held, none when the
    // session is not live.
    std::vector<uint32_t> forget_pids(std::string_view id, std::vector<uint32_t> pids);

    // Read-modify-write of one session in one transaction: nullopt when the session is unknown
    // or unreadable (nothing written); otherwise the change's result (true for a change that
    // returns nothing) after the session was written back, or the write's error. The change
    // runs inside the store transaction: it must be short and must not call the store.
    template <class F>
    auto update(std::string_view id, F&& change) -> Result<std::optional<
        std::conditional_t<std::is_void_v<std::invoke_result_t<F&, Session&>>, bool, std::invoke_result_t<F&, Session&>>>>;

    // Counts the event on the session (`event_count`, `last_event_at`) and stores it in the
    // session's event tree unless that holds kMaxStoredEvents already; one transaction, after
    // the grouped appends made before it.
    Result<AppendOutcome> append_event(std::string_view id, const SecurityEvent& event);
    // The same change, joining a group commit (every 10 ms or 1,000 events, each session
    // document read and written once per batch); failures are logged by the commit. Every read
    // of the store sees the event from the moment this returns. `json` is the event's JSON
    // form when the caller has it already.
    void append_event_grouped(std::string_view id, const SecurityEvent& event, std::string json = {});
    // The kernel-event loop's forms of escalate, record_priv_esc and set_privileged: the change
    // joins the group commit of append_event_grouped instead of rewriting the session at once,
    // and every read sees it from the moment this returns. escalate_grouped folds a repeat of a
    // pending request (same tool name and reason) into it, and answers nullopt, changing
    // nothing, when the session is not live. set_privileged_grouped is true when it made the
    // session privileged (false, changing nothing, when it was already or is unknown).
    std::optional<GroupedEscalation> escalate_grouped(std::string_view id, std::string_view tool_name,
                                                      std::string_view reason);
    void record_priv_esc_grouped(std::string_view id, PrivEscEvent event);
    bool set_privileged_grouped(std::string_view id, std::string_view reason);
    // Commits the grouped appends and changes made so far; returns when they are stored.
    void flush_events();
    // Called with the id of every session that stops being live, once the change is stored, on
    // the thread that made it (never inside a store transaction). Set it before the store is
    // shared; the analyzers release what they keep of the session there.
    void on_session_end(std::function<void(const std::string&)> hook);
    // The same, with the pids the session held that no other session holds: what is kept of
    // those processes goes too.
    using EndHook = std::function<void(const std::string& id, const std::vector<uint32_t>& pids)>;
    void on_session_end(EndHook hook);
    // Events counted on a session but not stored because its tree was full (both kinds of append).
    uint64_t events_over_cap() const { return over_cap_.load(std::memory_order_relaxed); }
    // True from a write of the store that failed to the next that succeeds. Failed writes are
    // counted in one WARN at most every 10 s per kind (field `failed`), not one each. While it is
    // true a small write is tried, at most once a second, so that space that has come back shows
    // without waiting for the next event.
    bool writes_failing() const;
    // The stored events of a session, newest first (equal times: the later-appended first).
    std::vector<SecurityEvent> get_events(std::string_view id) const;
    // The tree "events:{id}", created empty when missing.
    Result<store::Tree> events_tree(std::string_view id) const;
    // The events of get_events one at a time (`newest_first` false: oldest first).
    EventCursor event_cursor(std::string_view id, bool newest_first = true) const;

    // Expires live sessions past their TTL and terminates live sessions idle for more than
    // 120 s whose pids are all dead. Logs nothing.
    void expire_stale();

    // --- state changes
    Result<bool> approve(std::string_view id);
    // A new request of a live session (tool name and reason cut to kMaxEscalationText, the list
    // capped at kMaxEscalations); none for an ended or unknown one. The new request's id is
    // `escalation_id`, or a fresh UUID when that is empty (a caller that records the request
    // elsewhere first makes the id itself).
    Result<std::optional<std::string>> escalate(std::string_view id, std::string_view tool_name, std::string_view reason,
                                                std::string_view escalation_id = {});
    // Records the decision on the first unresolved request with that id. A live session becomes
    // ACTIVE when approved and TERMINATED when denied; an EXPIRED or TERMINATED one stays so.
    // From the start of the call no denial of the loop folds into the request.
    Result<bool> resolve_escalation(std::string_view id, std::string_view escalation_id, bool approved,
                                    std::string_view reviewer);
    // Fails when the expiry time cannot be represented (nothing is granted then). The grant's id
    // is `jit_id`, or a fresh UUID when that is empty.
    Result<std::optional<std::string>> provision_jit(std::string_view id, std::string_view scope, uint64_t ttl_secs,
                                                     std::string_view jit_id = {});
    Result<bool> revoke_jit(std::string_view id, std::string_view jit_id);
    Result<bool> decommission_jit(std::string_view id);
    Result<bool> set_privileged(std::string_view id, std::string_view reason);
    Result<bool> set_privileged(std::string_view id, std::string&& reason);
    Result<bool> record_priv_esc(std::string_view id, PrivEscEvent event);
    // A live session becomes TERMINATED and its pids leave the index.
    Result<bool> terminate(std::string_view id);
    bool has_approved_session() const;
    bool has_unapproved_sessions() const;

    const std::filesystem::path& path() const { return db_.dir(); }
    // Number of pid index entries (for tests and diagnostics).
    size_t pid_index_size() const;
    std::optional<std::string> pid_index_lookup(uint32_t pid) const;

private:
    SessionStore(store::Db db, store::Tree sessions, Hooks hooks);

    time::Timestamp now() const { return hooks_.clock ? hooks_.clock() : time::now(); }
    bool alive(uint32_t pid) const { return hooks_.pid_alive ? hooks_.pid_alive(pid) : session::pid_alive(pid); }
    // Marks the grants whose expiry time has come as revoked; true when one changed.
    static bool revoke_expired(Session& s, time::Timestamp now);
    std::optional<Session> read(std::string_view bytes, time::Timestamp now) const;

    // The transaction behind update(): `change` returns false to skip the write-back. Sessions
    // that stop being live are handed to the end hook after it.
    Result<bool> modify(std::string_view id, const std::function<bool(Session&)>& change, bool log_failure = true);
    // The transaction of modify() and the live index alone: no log line, no end hook, no read of
    // the store outside the transaction (the group commit's fallback calls it under batch_mu_).
    struct Modified {
        bool found = false;
        bool ended = false;  // the session stopped being live
        std::vector<uint32_t> ended_pids;  // then the pids it held
    };
    Result<Modified> modify_stored(std::string_view id, const std::function<bool(Session&)>& change);
    void migrate_waiting_approval();
    void collect_lapsed_grants();
    void rebuild_pid_index();
    // A grouped append keeps only what its commit writes: the event's time and its JSON form.
    struct GroupedEvent {
        time::Timestamp timestamp;
        std::string json;
    };
    struct FoldedRequest {
        std::string escalation_id;
        time::Timestamp at;
    };
    struct PrivilegedFlag {
        std::string reason;
    };
    struct PidAdded {
        uint32_t pid;
    };
    struct PidsRemoved {
        std::vector<uint32_t> pids;  // ascending
    };
    // A new request is shared by the batch and the pending changes that reads apply.
    using GroupedRequest = std::shared_ptr<const EscalationRequest>;
    using GroupedChange =
        std::variant<GroupedEvent, GroupedRequest, FoldedRequest, PrivEscEvent, PrivilegedFlag, PidAdded, PidsRemoved>;
    struct GroupedEntry {
        std::string id;
        GroupedChange change;
    };
    // One of the loop's record changes applied to a session, with the caps unless `trim` is
    // false; true when a cap dropped something. Trimming once after several changes gives what
    // trimming after each would.
    static bool apply_change(Session& s, const GroupedChange& change, bool trim = true);
    Result<AppendOutcome> append_event_now(std::string_view id, time::Timestamp timestamp, std::string_view json,
                                           bool log_failure = true);
    void add_grouped(std::string_view id, GroupedChange change);
    void commit_grouped(std::vector<GroupedEntry>& batch);
    // Adds the grouped appends and changes not yet committed to a session read from the store.
    void apply_pending(Session& s) const;

    // Keeps the live-session index in step with a written session document; true when the
    // session was live before and is not now (then `ended_pids`, when given, gets the pids it had).
    bool note_written(const Session& s, std::vector<uint32_t>* ended_pids = nullptr);
    // Forgets what is kept in memory of an ended session (its pids' index entries, its event
    // tree's handle), then calls the end hook.
    void session_ended(const std::string& id, const std::vector<uint32_t>& pids = {});
    void warn_list_full(std::string_view id);
    // Forgets what the loop's view holds of a session whose escalations changed otherwise.
    void forget_view(std::string_view id);
    // Re-reads one session into the live-session index (after a failed write).
    void refresh_live(std::string_view id);
    // When a session's lifetime ends on the steady clock: as far ahead as its end lies on the
    // wall clock when the session is first written or loaded (kept in ttl_deadlines_), so that a
    // wall clock stepped back never extends it.
    std::chrono::steady_clock::time_point ttl_deadline(const Session& s) const;
    bool past_ttl_deadline(std::string_view id) const;
    static constexpr uint64_t kMaxTtlSecs = uint64_t{100} * 365 * 24 * 3600;
    void for_each_session(const std::function<void(Session&&)>& fn) const;

    // Session ids looked up as they come, without a copy.
    struct IdHash {
        using is_transparent = void;
        size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
    };
    template <class V>
    using ById = std::unordered_map<std::string, V, IdHash, std::equal_to<>>;

    store::Db db_;
    store::Tree sessions_;
    Hooks hooks_;

    mutable std::mutex live_mu_;
    ById<LiveSession> live_;
    // The live set of each live session: the pids it has listed, those registered since, less
    // those pruned (under live_mu_).
    ById<std::unordered_set<uint32_t>> live_pids_;
    // live_session_by_actor's answers by process name, emptied whenever a live session comes,
    // goes or changes its actor or start time (under live_mu_).
    mutable ById<std::optional<std::string>> actor_answers_;
    // Whether the session's live set holds the pid; under live_mu_.
    bool lists_pid(std::string_view id, uint32_t pid) const;
    // The sessions terminated lately, oldest first (under live_mu_).
    struct RecentEnd {
        std::string id;
        time::Timestamp end_time;
        std::vector<uint32_t> pids;
    };
    std::deque<RecentEnd> recent_ends_;
    // Under live_mu_: records the end of a terminated session (written now, or loaded) with the
    // pids it had.
    void keep_recent_end(const Session& s, const std::vector<uint32_t>& pids);
    // The steady-clock end of each live session with a lifetime (under live_mu_).
    ById<std::chrono::steady_clock::time_point> ttl_deadlines_;
    std::vector<LapsedGrant> lapsed_at_open_;  // set at open, read-only after

    mutable std::shared_mutex index_mu_;
    std::unordered_map<uint32_t, std::string> pid_index_;

    // Event trees opened by appends, with the number of entries each holds. Only touched inside
    // a store transaction (which serialises appends); an entry is dropped after a failed one.
    struct EventTree {
        store::Tree tree;
        uint64_t stored;
    };
    std::mutex trees_mu_;
    std::unordered_map<std::string, EventTree> trees_;
    // The tree's entry, opened and counted when missing; under trees_mu_, inside a transaction.
    Result<EventTree*> event_tree_in(store::Txn& t, const std::string& tree_name);

    // Grouped appends: what each session gains from the batches not yet committed. A commit
    // holds `batch_mu_` exclusively from its transaction until this is taken back; readers of
    // session documents hold it shared, so each sees a document either with or without a batch,
    // and the batch's share here to match. Lock order: batch_mu_, then pending_mu_.
    struct Pending {
        uint64_t events = 0;
        time::Timestamp last_event_at{};
        std::deque<GroupedChange> changes;  // the record changes, in the order they came
    };
    mutable std::shared_mutex batch_mu_;
    mutable std::mutex pending_mu_;
    ById<Pending> pending_;
    // The session's entry in pending_, made when missing; under pending_mu_.
    Pending& pending_of(std::string_view id);
    std::atomic<uint64_t> over_cap_{0};
    // Failed writes of events, of changes to a session, of new sessions (the WARN names the
    // latest session).
    mutable FailureTally write_failures_{"Failed to persist session event", "session_id"};
    mutable FailureTally update_failures_{"Failed to persist session update", "session_id"};
    mutable FailureTally create_failures_{"Failed to persist session", "session_id"};
    // A write went in: the store writes again.
    void write_ok() const;
    mutable std::mutex probe_mu_;
    mutable std::optional<std::chrono::steady_clock::time_point> last_probe_;

    // The digest that makes two escalation requests one (see escalate_grouped).
    using FoldKey = std::array<uint8_t, 32>;
    struct FoldKeyHash {
        // A digest's first bytes are as good a hash as any.
        size_t operator()(const FoldKey& k) const noexcept {
            size_t h;
            std::memcpy(&h, k.data(), sizeof h);
            return h;
        }
    };

    // What the grouped changes need to know of a live session's two lists, so that the loop
    // decides a fold or a drop without reading the session: built from it once, then kept in
    // step with the grouped changes; forgotten when anything else changes the session's
    // escalations (rebuilt at the next grouped change) and when the session ends. A view built
    // while a forget was under way is used once and not kept (`views_epoch_`).
    struct EscalationView {
        // A pending request by its place in the view: `serial` tells the request a fold key
        // leads to from an older one of the same key.
        struct Pending {
            uint64_t serial;
            FoldKey key;
        };
        struct Folding {
            std::string id;
            uint64_t serial;
        };
        size_t total = 0;
        size_t resolved = 0;
        uint64_t next_serial = 0;
        std::deque<Pending> pending;                              // oldest first
        std::unordered_map<FoldKey, Folding, FoldKeyHash> by_key;  // fold key -> the pending request
        size_t priv_esc = 0;
        bool privileged = false;
    };
    // Called with `lock` (on views_mu_) held: the session's view, built when missing (the lock is
    // let go around the store read; a view that cannot be kept is built into `scratch`); nullptr
    // when the session is unknown. The grouped changes of a session come from one thread at a
    // time (the kernel-event loop), so nothing else moves its view meanwhile.
    EscalationView* view_of(std::string_view id, std::unique_lock<std::mutex>& lock,
                            std::optional<EscalationView>& scratch);
    std::mutex views_mu_;  // taken after live_mu_ or alone; nothing that locks is called under it
    ById<EscalationView> views_;
    std::unordered_set<std::string> list_full_warned_;
    uint64_t views_epoch_ = 0;
    // Requests being resolved: a view built meanwhile counts them as resolved already.
    std::unordered_set<std::string> resolving_;

    std::mutex end_hook_mu_;
    EndHook end_hook_;
    // Last: stopped (and flushed) first, while everything above still exists.
    std::unique_ptr<store::GroupCommit<GroupedEntry>> group_;
};

// One process-wide sequence for event keys: 0 at start, one per stored event.
uint64_t next_event_seq();

template <class F>
auto SessionStore::update(std::string_view id, F&& change) -> Result<std::optional<
    std::conditional_t<std::is_void_v<std::invoke_result_t<F&, Session&>>, bool, std::invoke_result_t<F&, Session&>>>> {
    using R = std::invoke_result_t<F&, Session&>;
    using Out = std::conditional_t<std::is_void_v<R>, bool, R>;
    std::optional<Out> out;
    auto r = modify(id, [&](Session& s) {
        if constexpr (std::is_void_v<R>) {
            change(s);
            out.emplace(true);
        } else {
            out.emplace(change(s));
        }
        return true;
    });
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return std::optional<Out>();
    return out;
}

}  // namespace hv::session
