#include "analyzer/timeline.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "common/failure_tally.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "store/group_commit.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;

namespace hv::analyzer {

namespace {

constexpr std::string_view kPidPrefix = "pid:";
// Store order: sequence number (8-byte big-endian) -> time key and pid tree name ("position"),
// the reverse, and the next number to give out.
constexpr std::string_view kSeqOrderTree = "seq:order";
constexpr std::string_view kSeqOfTree = "seq:of";
constexpr std::string_view kSeqMetaTree = "seq:meta";
constexpr std::string_view kSeqNextKey = "next";
// Numbers of pruned events forgotten per transaction.
constexpr size_t kSeqForgetChunk = 10000;
constexpr int64_t kNanosPerSec = 1'000'000'000;
constexpr int64_t kMinShrinkWindow = 3600;
constexpr int kMaxShrinkPasses = 10;
// What the cursors of one merged scan buffer together, in entries and in bytes (each cursor at
// least one entry).
constexpr size_t kScanBufferedEntries = 8192;
constexpr size_t kScanBufferedBytes = 8 * 1024 * 1024;
constexpr size_t kScanCursorMinBytes = 4096;

constexpr std::array<std::string_view, 32> kNoiseNames = {
    "memory.high",  "memory.max",      "memory.low",         "memory.current",
    "memory.stat",  "memory.swap.current", "memory.swap.max", "cpu.max",
    "cpu.stat",     "cpu.weight",      "cgroup.procs",       "cgroup.controllers",
    "cgroup.subtree_control", "cgroup.events", "cgroup",     "pids.max",
    "pids.current", "io.max",          "io.stat",            "maps",
    "filesystems",  "mountinfo",       "mounts",             "status",
    "ld.so.cache",  "version_signature", "node",             "python3",
    "python",       "bash",            "sh",                 "zsh",
};
constexpr std::array<std::string_view, 8> kNoisePrefixes = {
    "cgroup", "ld-linux", "/proc/", "/sys/", "/usr/bin/", "/usr/lib/", "/usr/share/", "/tmp/",
};
constexpr std::array<std::string_view, 9> kNoiseSuffixes = {
    ".so", ".js", ".ts", ".mjs", ".cjs", ".json", ".node", ".pyc", ".wasm",
};
constexpr std::array<std::string_view, 7> kNoiseParts = {
    ".so.", "node_modules/", "site-packages/", ".npm/", ".nvm/", "/.cache/", "/.local/",
};

std::string tree_name(uint32_t pid) { return std::string(kPidPrefix) + std::to_string(pid); }

bool is_pid_tree(std::string_view name) { return name.starts_with(kPidPrefix); }

// a - b*k with saturation at the int64 range.
int64_t sub_scaled(int64_t a, int64_t b, int64_t k) {
    __int128 v = static_cast<__int128>(a) - static_cast<__int128>(b) * k;
    if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

int64_t secs_to_nanos(int64_t secs) {
    __int128 v = static_cast<__int128>(secs) * kNanosPerSec;
    if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

int64_t window_to_i64(uint64_t w) {
    return w > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(w);
}

// The lower key of a cut-off in nanoseconds. Keys order like times only from the epoch on, so
// a cut-off before it reads from the first key.
std::string cutoff_key(int64_t cutoff_ns) { return store::be64(static_cast<uint64_t>(std::max<int64_t>(cutoff_ns, 0))); }

constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();

// The newest accepted events of one pid, oldest first.
struct Ring {
    std::deque<SecurityEvent> events;
    // Each event's time (unix nanoseconds) and heuristic step bits, in the order of `events`: a
    // window's risk is summed from these without copying or even touching the events.
    struct Mark {
        int64_t at;
        uint8_t steps;
    };
    std::deque<Mark> steps;
    // How many of the marks carry each step bit, and whether their times never went backwards:
    // then a window that holds the oldest mark holds them all, and is summed from these counts.
    std::array<uint32_t, 8> step_counts{};
    bool in_time_order = true;
    void count_mark(const Mark& m, int delta) {
        for (unsigned b = 0; b < 8; ++b)
            if (m.steps & (1u << b)) step_counts[b] = static_cast<uint32_t>(static_cast<int64_t>(step_counts[b]) + delta);
    }
    size_t bytes = 0;
    // The newest time (unix nanoseconds) of an event of this pid that left the rings before the
    // per-pid capacity pushed it out: a window that reaches back to it is read from the tree.
    int64_t missing_until = kNoTime;
    std::list<uint32_t>::iterator lru;
};

// The one member of a stored event that the window counts read.
struct TimelineAllowedFlag {
    bool allowed = true;
};

}  // namespace
}  // namespace hv::analyzer

template <>
struct hv::json::Record<hv::analyzer::TimelineAllowedFlag> {
    static constexpr std::string_view name = "SecurityEvent";
    static constexpr auto fields = std::make_tuple(field("allowed", &hv::analyzer::TimelineAllowedFlag::allowed));
};

namespace hv::analyzer {

struct Timeline::State {
    struct Write {
        uint32_t pid;
        std::string key;
        std::string value;
    };

    store::Db db;
    Clock clock;
    RingBounds bounds;

    // rings_mu and trees_mu are never held together.
    mutable std::shared_mutex rings_mu;
    std::unordered_map<uint32_t, Ring> rings;
    std::list<uint32_t> lru;  // pids, the most recently inserted first
    size_t ring_events = 0;
    size_t ring_bytes = 0;
    // The newest time of any event that left the rings early; a ring made later may lack events of
    // its pid up to that time (its pid's earlier ring may have been evicted).
    int64_t evicted_until = kNoTime;
    // Pids that may have events stored or waiting for the group commit: those with a tree at the
    // open and those inserted since, until a prune drops their empty tree. A pid not in it has
    // nothing to read, so a reader need not flush the commit or look for its tree.
    std::unordered_set<uint32_t> stored_pids;

    // The trees of store order (see kSeqOrderTree), opened with the store and never dropped.
    std::optional<store::Tree> seq_order;
    std::optional<store::Tree> seq_of;
    std::optional<store::Tree> seq_meta;

    // Tree handles by pid, so that an insert does not look its tree up each time. A handle of a
    // tree that a prune dropped fails on write; the insert then opens the tree again.
    mutable std::mutex trees_mu;
    std::unordered_map<uint32_t, store::Tree> trees;
    // By pid, under trees_mu and bounded as `trees`: no key of the pid's tree is greater (every
    // write of the tree goes through commit, which keeps it, or drops it). A newer key replaces
    // nothing, so its write need not look for a number to take back.
    std::unordered_map<uint32_t, std::string> newest_key;

    // The store's size on disk as of its last change, for readers that must not touch the store
    // (the status routes on the I/O threads). Measured after every write of the timeline;
    // size_mu orders the measurements, so the last one stored is the latest.
    std::atomic<uint64_t> stored_bytes{0};
    std::mutex size_mu;
    void measure_size() {
        std::lock_guard lk(size_mu);
        auto n = db.size_on_disk();
        stored_bytes.store(n ? *n : 0, std::memory_order_relaxed);
    }

    State(store::Db d, Clock c, RingBounds b) : db(std::move(d)), clock(std::move(c)), bounds(b) {
        bounds.max_pids = std::max<size_t>(bounds.max_pids, 1);
    }
    time::Timestamp now() const { return clock ? clock() : time::now(); }

    // Under rings_mu (exclusive). Files the event in its pid's ring, then evicts to the bounds:
    // whole rings, least recently inserted first, then the oldest events of this pid's own ring
    // (its newest event always stays). Returns the pids whose rings were evicted.
    std::vector<uint32_t> push(const SecurityEvent& e) {
        auto [it, fresh] = rings.try_emplace(e.pid);
        Ring& r = it->second;
        if (fresh) {
            lru.push_front(e.pid);
            r.lru = lru.begin();
            r.missing_until = evicted_until;
        } else if (r.lru != lru.begin()) {
            lru.splice(lru.begin(), lru, r.lru);
        }
        const size_t n = Timeline::ring_bytes(e);
        r.events.push_back(e);
        const Ring::Mark mark{time::unix_nanos(e.timestamp), heuristics::RiskSignals::of(e).steps};
        if (!r.steps.empty() && mark.at < r.steps.back().at) r.in_time_order = false;
        r.steps.push_back(mark);
        r.count_mark(mark, 1);
        r.bytes += n;
        ring_bytes += n;
        ++ring_events;
        if (r.events.size() > kRingCapacity) drop_oldest(r, false);

        std::vector<uint32_t> evicted;
        while (rings.size() > bounds.max_pids) evicted.push_back(evict_lru());
        while (ring_bytes > bounds.max_bytes) {
            if (lru.back() != e.pid)
                evicted.push_back(evict_lru());
            else if (r.events.size() > 1)
                drop_oldest(r, true);
            else
                break;
        }
        return evicted;
    }
    void drop_oldest(Ring& r, bool early) {
        const SecurityEvent& old = r.events.front();
        if (early) {
            const int64_t t = time::unix_nanos(old.timestamp);
            r.missing_until = std::max(r.missing_until, t);
            evicted_until = std::max(evicted_until, t);
        }
        const size_t n = Timeline::ring_bytes(old);
        r.bytes -= n;
        ring_bytes -= n;
        --ring_events;
        r.events.pop_front();
        r.count_mark(r.steps.front(), -1);
        r.steps.pop_front();
    }
    uint32_t evict_lru() {
        const uint32_t pid = lru.back();
        evict(rings.find(pid));
        return pid;
    }
    // Under rings_mu (exclusive): the ring goes, and what it held counts as left early.
    void evict(std::unordered_map<uint32_t, Ring>::iterator it) {
        for (const auto& e : it->second.events) evicted_until = std::max(evicted_until, time::unix_nanos(e.timestamp));
        ring_bytes -= it->second.bytes;
        ring_events -= it->second.events.size();
        lru.erase(it->second.lru);
        rings.erase(it);
    }

    Result<store::Tree> tree_for(uint32_t pid, bool fresh) {
        if (!fresh) {
            std::lock_guard l(trees_mu);
            auto it = trees.find(pid);
            if (it != trees.end()) return it->second;
        }
        auto t = db.open_tree(tree_name(pid));
        if (!t) return t;
        std::lock_guard l(trees_mu);
        // A cache: when it holds as many pids as the rings may, it starts again.
        if (trees.size() >= bounds.max_pids && !trees.contains(pid)) trees.clear();
        trees.insert_or_assign(pid, *t);
        return t;
    }
    void forget_tree(uint32_t pid) {
        std::lock_guard l(trees_mu);
        trees.erase(pid);
        newest_key.erase(pid);
    }
    static std::optional<uint32_t> pid_of_tree(std::string_view name) {
        if (!is_pid_tree(name)) return std::nullopt;
        auto digits = name.substr(kPidPrefix.size());
        uint64_t v = 0;
        if (digits.empty() || digits.size() > 10) return std::nullopt;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
        return static_cast<uint32_t>(v);
    }
    void forget_tree(std::string_view name) {
        if (auto pid = pid_of_tree(name)) forget_tree(*pid);
    }
    // After a prune dropped the empty tree named `name`: its pid has nothing stored, unless an
    // event came meanwhile (its ring then exists, and the next commit of it notes it again).
    void forget_stored(std::string_view name) {
        auto pid = pid_of_tree(name);
        if (!pid) return;
        std::unique_lock lock(rings_mu);
        if (!rings.contains(*pid)) stored_pids.erase(*pid);
    }
    bool may_have_stored(uint32_t pid) const {
        std::shared_lock lock(rings_mu);
        return stored_pids.contains(pid);
    }

    // Decoded entries of a tree from `lower` on, in key order; unreadable values skipped.
    void read_from(const store::Tree& tree, const std::string& lower, std::vector<SecurityEvent>& out) const {
        (void)tree.for_each(store::Range::at_least(lower), store::Order::Ascending,
                            [&](std::string_view, std::string_view v) {
                                auto e = SecurityEvent::from_json(v);
                                if (e) out.push_back(std::move(*e));
                                return true;
                            });
    }

    std::vector<std::string> pid_trees() const {
        std::vector<std::string> out;
        auto names = db.tree_names();
        if (!names) return out;
        for (auto& n : *names)
            if (is_pid_tree(n)) out.push_back(std::move(n));
        return out;
    }

    // The next sequence number, read inside the transaction that gives it out.
    Result<uint64_t> next_seq(store::Txn& t) const {
        auto v = t.get(*seq_meta, kSeqNextKey);
        if (!v) return fail(std::move(v.error()));
        if (*v)
            if (auto n = store::from_be64(**v)) return *n;
        // No counter readable: one past the highest number in use.
        auto last = seq_order->last();
        if (!last) return fail(std::move(last.error()));
        if (!*last) return uint64_t{1};
        return store::from_be64((*last)->key).value_or(0) + 1;
    }

    // One event into `tree` with its number, inside a transaction: a value it replaces loses
    // the number it had.
    // `may_replace` false: the key is known to be new in the tree.
    Result<void> put(store::Txn& t, const store::Tree& tree, const Write& e, uint64_t seq,
                     bool may_replace = true) const {
        const std::string pos = e.key + tree.name();
        if (may_replace) {
            auto old = t.get(*seq_of, pos);
            if (!old) return fail(std::move(old.error()));
            if (*old)
                if (auto r = t.remove(*seq_order, **old); !r) return fail(std::move(r.error()));
        }
        const std::string number = store::be64(seq);
        if (auto r = t.insert(*seq_order, number, pos); !r) return r;
        if (auto r = t.insert(*seq_of, pos, number); !r) return r;
        return t.insert(tree, e.key, e.value);
    }

    Result<void> put_numbered(const store::Tree& tree, const Write& e) const {
        return db.transaction([&](store::Txn& t) -> Result<void> {
            auto seq = next_seq(t);
            if (!seq) return fail(std::move(seq.error()));
            if (auto r = put(t, tree, e, *seq); !r) return r;
            return t.insert(*seq_meta, kSeqNextKey, store::be64(*seq + 1));
        });
    }

    // A store written before events were numbered: its events get numbers in key order (of equal
    // keys, the tree whose name sorts first comes first), all in one transaction with the
    // counter, so an interrupted numbering is done again at the next open.
    Result<void> number_stored_events() {
        auto counter = seq_meta->get(kSeqNextKey);
        if (!counter) return fail(std::move(counter.error()));
        if (*counter) return {};
        auto all = db.trees();
        if (!all) return fail(std::move(all.error()));
        std::vector<std::pair<std::string, std::string>> positions;  // time key, tree name
        for (const auto& tree : *all) {
            if (!is_pid_tree(tree.name())) continue;
            auto r = tree.for_each(store::Range::all(), store::Order::Ascending,
                                   [&](std::string_view k, std::string_view) {
                                       if (store::from_be64(k)) positions.emplace_back(std::string(k), tree.name());
                                       return true;
                                   });
            if (!r) return fail(std::move(r.error()));
        }
        std::sort(positions.begin(), positions.end());
        auto r = db.transaction([&](store::Txn& t) -> Result<void> {
            uint64_t seq = 0;
            for (const auto& [key, tree] : positions) {
                const std::string pos = key + tree;
                const std::string number = store::be64(++seq);
                if (auto w = t.insert(*seq_order, number, pos); !w) return w;
                if (auto w = t.insert(*seq_of, pos, number); !w) return w;
            }
            return t.insert(*seq_meta, kSeqNextKey, store::be64(seq + 1));
        });
        if (!r) return r;
        if (!positions.empty()) log::info("Timeline: stored events numbered in key order", {{"events", positions.size()}});
        return {};
    }

    // Removes the events whose time key lies below `upper`, each in the transaction that forgets
    // its number, at most kSeqForgetChunk of them a transaction: no number outlives its value,
    // whatever commits between the transactions. The count removed.
    Result<uint64_t> remove_below(const std::string& upper) const {
        auto all = db.trees();
        if (!all) return fail(std::move(all.error()));
        std::vector<store::Tree> pid_trees;
        for (auto& tree : *all)
            if (is_pid_tree(tree.name())) pid_trees.push_back(std::move(tree));
        uint64_t removed = 0;
        size_t at = 0;
        while (at < pid_trees.size()) {
            size_t next = at;
            uint64_t gone = 0;
            auto r = db.transaction([&](store::Txn& t) -> Result<void> {
                next = at;
                gone = 0;
                size_t taken = 0;
                while (next < pid_trees.size() && taken < kSeqForgetChunk) {
                    const store::Tree& tree = pid_trees[next];
                    // Read outside the transaction's own changes: the writer is held, so nothing
                    // else changes the trees meanwhile, and this tree is not changed yet.
                    std::vector<std::string> keys;
                    auto read = tree.for_each(store::Range::below(upper), store::Order::Ascending,
                                              [&](std::string_view k, std::string_view) {
                                                  keys.emplace_back(k);
                                                  return taken + keys.size() < kSeqForgetChunk;
                                              });
                    if (!read) return read;
                    for (const auto& key : keys) {
                        const std::string pos = key + tree.name();
                        auto number = t.get(*seq_of, pos);
                        if (!number) return fail(std::move(number.error()));
                        if (*number) {
                            if (auto d = t.remove(*seq_order, **number); !d) return fail(std::move(d.error()));
                            if (auto d = t.remove(*seq_of, pos); !d) return fail(std::move(d.error()));
                        }
                        if (auto d = t.remove(tree, key); !d) return fail(std::move(d.error()));
                    }
                    taken += keys.size();
                    gone += keys.size();
                    // A chunk that filled up may have left some of this tree for the next one.
                    if (taken < kSeqForgetChunk) ++next;
                }
                return {};
            });
            if (!r) return fail(std::move(r.error()));
            removed += gone;
            at = next;
        }
        // Numbers whose values went another way (a store written before this) go too.
        if (auto f = forget_numbers_below(upper); !f) return fail(std::move(f.error()));
        return removed;
    }

    // Forgets the numbers of the events whose time key lies below `upper` (the ones gc removes).
    Result<void> forget_numbers_below(const std::string& upper) const {
        for (;;) {
            size_t forgotten = 0;
            auto r = db.transaction([&](store::Txn& t) -> Result<void> {
                // Read outside the transaction's own changes, which are none yet: the writer is
                // held, so nothing else changes the trees meanwhile.
                std::vector<std::pair<std::string, std::string>> gone;  // position, number
                auto read = seq_of->for_each(store::Range::below(upper), store::Order::Ascending,
                                             [&](std::string_view k, std::string_view v) {
                                                 gone.emplace_back(std::string(k), std::string(v));
                                                 return gone.size() < kSeqForgetChunk;
                                             });
                if (!read) return read;
                for (const auto& [pos, number] : gone) {
                    if (auto d = t.remove(*seq_order, number); !d) return fail(std::move(d.error()));
                    if (auto d = t.remove(*seq_of, pos); !d) return fail(std::move(d.error()));
                }
                forgotten = gone.size();
                return {};
            });
            if (!r) return r;
            if (forgotten < kSeqForgetChunk) return {};
        }
    }

    // One event into its pid's tree on its own; a failure is returned (the caller counts it).
    Result<void> write_one(const Write& e) {
        auto tree = tree_for(e.pid, false);
        if (!tree) return fail(std::move(tree.error()).context("open the process tree of pid " + std::to_string(e.pid)));
        auto w = put_numbered(*tree, e);
        if (!w) {
            // The tree may have been dropped by a prune since its handle was kept.
            auto again = tree_for(e.pid, true);
            if (again) w = put_numbered(*again, e);
        }
        if (!w) {
            forget_tree(e.pid);
            return fail(std::move(w.error()));
        }
        return {};
    }

    // Events the store refused, one WARN at most every 10 s with their count.
    FailureTally write_failures{"Timeline: store write failed (disk full?) — events not persisted, running degraded"};

    // A batch of the group commit in one transaction, each pid's entries written together
    // (arrival order kept within a pid) into the tree handles kept across batches, and numbered
    // in arrival order. A handle whose tree a prune dropped fails the transaction (its id names
    // no tree): the batch is then tried once more with every tree looked up afresh, and when that
    // fails too, entry by entry.
    void commit(std::vector<Write>& batch) {
        std::vector<uint32_t> order(batch.size());
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return batch[a].pid < batch[b].pid; });
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool fresh = attempt > 0;
            std::vector<std::pair<uint32_t, store::Tree>> opened;
            std::vector<std::string> newest;  // per entry of `opened`
            auto r = db.transaction([&](store::Txn& t) -> Result<void> {
                opened.clear();
                newest.clear();
                auto base = next_seq(t);
                if (!base) return fail(std::move(base.error()));
                const store::Tree* tree = nullptr;
                std::string* bound = nullptr;
                uint32_t tree_pid = 0;
                for (uint32_t i : order) {
                    const Write& e = batch[i];
                    if (!tree || tree_pid != e.pid) {
                        std::optional<store::Tree> cached;
                        std::optional<std::string> known;
                        {
                            std::lock_guard l(trees_mu);
                            if (!fresh)
                                if (auto it = trees.find(e.pid); it != trees.end()) cached = it->second;
                            if (auto it = newest_key.find(e.pid); it != newest_key.end()) known = it->second;
                        }
                        if (!cached) {
                            auto made = t.open_tree(tree_name(e.pid));
                            if (!made) return fail(std::move(made.error()));
                            cached = std::move(*made);
                        }
                        if (!known) {
                            // One look at the tree's end instead of one per entry.
                            auto last = t.last_key(*cached);
                            if (!last) return fail(std::move(last.error()));
                            known = last->value_or(std::string());
                        }
                        opened.emplace_back(e.pid, std::move(*cached));
                        newest.push_back(std::move(*known));
                        tree = &opened.back().second;
                        bound = &newest.back();
                        tree_pid = e.pid;
                    }
                    const bool may_replace = e.key <= *bound;
                    if (auto w = put(t, *tree, e, *base + i, may_replace); !w) return w;
                    if (!may_replace) *bound = e.key;
                }
                return t.insert(*seq_meta, kSeqNextKey, store::be64(*base + batch.size()));
            });
            if (r) {
                {
                    std::unique_lock lock(rings_mu);
                    for (const auto& [pid, tree] : opened) stored_pids.insert(pid);
                }
                {
                    std::lock_guard l(trees_mu);
                    for (size_t k = 0; k < opened.size(); ++k) {
                        auto& [pid, tree] = opened[k];
                        if (trees.size() >= bounds.max_pids && !trees.contains(pid)) trees.clear();
                        if (newest_key.size() >= bounds.max_pids && !newest_key.contains(pid)) newest_key.clear();
                        trees.insert_or_assign(pid, std::move(tree));
                        newest_key.insert_or_assign(pid, std::move(newest[k]));
                    }
                }
                measure_size();
                write_failures.succeeded();
                return;
            }
            std::lock_guard l(trees_mu);
            for (const auto& e : batch) {
                trees.erase(e.pid);
                newest_key.erase(e.pid);
            }
        }
        uint64_t failed = 0;
        std::optional<Error> cause;
        for (const auto& e : batch) {
            auto w = write_one(e);
            if (w) continue;
            ++failed;
            cause = std::move(w.error());
        }
        if (failed > 0)
            write_failures.failed(*cause, failed);
        else
            write_failures.succeeded();
        measure_size();
    }

    // Last: stopped (and flushed) first, while the store above still exists.
    std::unique_ptr<store::GroupCommit<Write>> group;
};

// ---------------------------------------------------------------------------------------------

std::string Timeline::time_key(time::Timestamp t) { return store::be64(static_cast<uint64_t>(time::unix_nanos(t))); }

Result<Timeline> Timeline::make(store::Db db, Clock clock, RingBounds bounds) {
    auto state = std::make_shared<State>(std::move(db), std::move(clock), bounds);
    for (auto [name, slot] : {std::pair{kSeqOrderTree, &state->seq_order}, std::pair{kSeqOfTree, &state->seq_of},
                              std::pair{kSeqMetaTree, &state->seq_meta}}) {
        auto tree = state->db.open_tree(name);
        if (!tree) return fail(std::move(tree.error()));
        slot->emplace(std::move(*tree));
    }
    if (auto n = state->number_stored_events(); !n) return fail(std::move(n.error()).context("number stored events"));
    for (const auto& name : state->pid_trees())
        if (auto pid = State::pid_of_tree(name)) state->stored_pids.insert(*pid);
    State* raw = state.get();
    state->group = std::make_unique<store::GroupCommit<State::Write>>(
        [raw](std::vector<State::Write>& batch) { raw->commit(batch); });
    state->measure_size();
    return Timeline(std::move(state));
}

void Timeline::flush() const { s_->group->flush(); }

Result<Timeline> Timeline::open(const fs::path& dir, Clock clock, RingBounds bounds) {
    auto db = store::Db::open(dir);
    if (!db) return fail(std::move(db.error()));
    return make(std::move(*db), std::move(clock), bounds);
}

Result<Timeline> Timeline::open_temp(Clock clock, RingBounds bounds) {
    auto db = store::Db::open_temp();
    if (!db) return fail(std::move(db.error()));
    return make(std::move(*db), std::move(clock), bounds);
}

size_t Timeline::ring_bytes(const SecurityEvent& e) {
    size_t n = sizeof(SecurityEvent) + e.id.size() + e.process.size() + e.target.size();
    if (e.reason) n += e.reason->size();
    if (e.parent_process) n += e.parent_process->size();
    if (const auto& l = e.llm_context) {
        n += l->provider.size();
        if (l->model) n += l->model->size();
        if (l->response_text) n += l->response_text->size();
        if (l->tool_call) n += l->tool_call->size();
    }
    return n;
}

void Timeline::release_pids(std::span<const uint32_t> pids) const {
    {
        std::unique_lock lock(s_->rings_mu);
        for (uint32_t pid : pids)
            if (auto it = s_->rings.find(pid); it != s_->rings.end()) s_->evict(it);
    }
    for (uint32_t pid : pids) s_->forget_tree(pid);
}

RingUsage Timeline::ring_usage() const {
    std::shared_lock lock(s_->rings_mu);
    return RingUsage{s_->rings.size(), s_->ring_events, s_->ring_bytes};
}

fs::path Timeline::default_dir() { return paths::sys("/var/lib/halvorin/timeline"); }

const fs::path& Timeline::path() const { return s_->db.dir(); }

void Timeline::disk_safety_check(const fs::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    auto st = fs::symlink_status(dir, ec);
    if (ec || !fs::exists(st) || !fs::is_directory(st)) return;
    uint64_t total = 0;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) return;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) {
            ec.clear();
            continue;
        }
        std::error_code e2;
        auto s = it->symlink_status(e2);
        if (e2 || !fs::is_regular_file(s)) continue;
        auto size = it->file_size(e2);
        if (!e2) total += size;
    }
    if (total <= kTimelineDiskLimit) return;
    log::warn("Timeline DB too large — nuking timeline only (audit/sessions preserved)",
              {{"size_mb", total / 1048576}, {"path", dir}});
    fs::remove_all(dir, ec);
    fs::create_directory(dir, ec);
}

Result<Timeline> Timeline::open_with_fallback(const fs::path& dir, Clock clock) {
    disk_safety_check(dir);
    auto t = open(dir, clock);
    if (t) return t;
    log::warn("Failed to open persistent timeline DB, falling back to temp", {{"err", t.error()}});
    auto tmp = open_temp(std::move(clock));
    if (!tmp) return fail(std::move(tmp.error()).context("timeline init failed"));
    return tmp;
}

bool Timeline::is_noise_target(std::string_view t) {
    for (auto n : kNoiseNames)
        if (t == n) return true;
    for (auto p : kNoisePrefixes)
        if (t.starts_with(p)) return true;
    for (auto s : kNoiseSuffixes)
        if (t.ends_with(s)) return true;
    for (auto c : kNoiseParts)
        if (t.find(c) != std::string_view::npos) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------

Result<void> Timeline::insert(const SecurityEvent& event) const { return insert(event, {}); }

Result<void> Timeline::insert(const SecurityEvent& event, std::string json) const {
    if (event.kind == EventKind::ProcessExit) return {};
    if (event.kind == EventKind::FileOpen) {
        if (is_noise_target(event.target)) return {};
    } else {
        const std::string& t = event.target;
        if (t.starts_with("/proc/") || t.starts_with("/sys/") || t.find("/sys/fs/cgroup/") != std::string::npos)
            return {};
    }

    std::vector<uint32_t> evicted;
    {
        std::unique_lock lock(s_->rings_mu);
        evicted = s_->push(event);
        s_->stored_pids.insert(event.pid);
    }
    for (uint32_t pid : evicted) s_->forget_tree(pid);

    s_->group->add(State::Write{event.pid, time_key(event.timestamp), json.empty() ? event.to_json() : std::move(json)});
    return {};
}

Result<std::vector<SecurityEvent>> Timeline::recent(uint32_t pid, uint64_t window_secs) const {
    const int64_t cutoff = sub_scaled(time::unix_nanos(s_->now()), window_to_i64(window_secs), kNanosPerSec);
    std::vector<SecurityEvent> out;
    {
        std::shared_lock lock(s_->rings_mu);
        auto it = s_->rings.find(pid);
        // A ring that lost events of the window early cannot answer for it.
        if (it != s_->rings.end() && cutoff > it->second.missing_until) {
            for (const auto& e : it->second.events)
                if (time::unix_nanos(e.timestamp) >= cutoff) out.push_back(e);
        }
    }
    if (!out.empty()) return out;
    // A pid of which nothing was ever stored (a new process) has nothing in the store either.
    if (!s_->may_have_stored(pid)) return out;

    s_->group->flush();
    auto tree = s_->tree_for(pid, false);
    if (!tree) return fail(std::move(tree.error()));
    auto r = tree->for_each(store::Range::at_least(cutoff_key(cutoff)), store::Order::Ascending,
                            [&](std::string_view, std::string_view v) {
                                auto e = SecurityEvent::from_json(v);
                                if (e) out.push_back(std::move(*e));
                                return true;
                            });
    if (!r) return fail(std::move(r.error()));
    return out;
}

Result<heuristics::RiskSignals> Timeline::recent_signals(uint32_t pid, uint64_t window_secs) const {
    const int64_t cutoff = sub_scaled(time::unix_nanos(s_->now()), window_to_i64(window_secs), kNanosPerSec);
    heuristics::RiskSignals sum;
    bool any = false;
    {
        std::shared_lock lock(s_->rings_mu);
        auto it = s_->rings.find(pid);
        if (it != s_->rings.end() && cutoff > it->second.missing_until) {
            const Ring& r = it->second;
            if (r.in_time_order && !r.steps.empty() && r.steps.front().at >= cutoff) {
                for (unsigned b = 0; b < 8; ++b)
                    if (r.step_counts[b]) sum.steps |= static_cast<uint8_t>(1u << b);
                sum.injected = r.step_counts[std::countr_zero(unsigned{heuristics::RiskSignals::kInjectedWrite})];
                any = true;
            } else {
                for (const Ring::Mark& m : r.steps) {
                    if (m.at < cutoff) continue;
                    sum.add(heuristics::RiskSignals::of_steps(m.steps));
                    any = true;
                }
            }
        }
    }
    if (any) return sum;
    // The same fallback as recent(): the ring cannot answer, so the tree does.
    auto events = recent(pid, window_secs);
    if (!events) return fail(std::move(events.error()));
    for (const auto& e : *events) sum.add(heuristics::RiskSignals::of(e));
    return sum;
}

std::vector<SecurityEvent> Timeline::recent_for_pids(std::span<const uint32_t> pids, uint64_t window_secs) const {
    std::vector<SecurityEvent> out;
    std::unordered_set<std::string> seen;
    for (uint32_t pid : pids) {
        auto r = recent(pid, window_secs);
        if (!r) continue;
        for (auto& e : *r)
            if (seen.insert(e.id).second) out.push_back(std::move(e));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const SecurityEvent& a, const SecurityEvent& b) { return a.timestamp < b.timestamp; });
    return out;
}

std::vector<SecurityEvent> Timeline::all_recent(uint64_t window_secs, size_t limit) const {
    s_->group->flush();
    std::vector<SecurityEvent> out;
    if (limit == 0) return out;
    const int64_t cut_secs = sub_scaled(time::unix_seconds(s_->now()), window_to_i64(window_secs), 1);
    const std::string lower = cutoff_key(secs_to_nanos(cut_secs));
    for (const auto& name : s_->pid_trees()) {
        auto tree = s_->db.open_tree(name);
        if (!tree) continue;
        s_->read_from(*tree, lower, out);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const SecurityEvent& a, const SecurityEvent& b) { return a.timestamp > b.timestamp; });
    if (out.size() > limit) out.resize(limit);
    return out;
}

struct RecentScan::Impl {
    // The next key of one tree and the tree's position in the name order.
    struct Head {
        uint64_t key;
        uint32_t tree;
    };
    // Largest key on top; of equal keys the tree that sorts first.
    struct Later {
        bool operator()(const Head& a, const Head& b) const {
            return a.key != b.key ? a.key < b.key : a.tree > b.tree;
        }
    };
    std::vector<store::Cursor> cursors;
    std::vector<std::string> values;  // the head value of each tree in the queue
    std::priority_queue<Head, std::vector<Head>, Later> queue;

    // Reads the next entry of tree `i` into the queue.
    Result<void> advance(uint32_t i) {
        for (;;) {
            auto e = cursors[i].next();
            if (!e) return fail(std::move(e.error()));
            if (!*e) {
                std::string().swap(values[i]);
                return {};
            }
            auto key = store::from_be64((*e)->key);
            if (!key) continue;  // not a time key
            values[i] = std::move((*e)->value);
            queue.push(Head{*key, i});
            return {};
        }
    }
};

RecentScan::RecentScan(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RecentScan::RecentScan(RecentScan&&) noexcept = default;
RecentScan& RecentScan::operator=(RecentScan&&) noexcept = default;
RecentScan::~RecentScan() = default;

Result<bool> RecentScan::next(std::string& value) {
    auto& q = impl_->queue;
    if (q.empty()) return false;
    const uint32_t i = q.top().tree;
    q.pop();
    value = std::move(impl_->values[i]);
    if (auto r = impl_->advance(i); !r) return fail(std::move(r.error()));
    return true;
}

Result<RecentScan> Timeline::scan_recent(uint64_t window_secs) const {
    s_->group->flush();
    const int64_t cut_secs = sub_scaled(time::unix_seconds(s_->now()), window_to_i64(window_secs), 1);
    // Keys from the cut-off up to the last time key (a key with the top bit set is a time before
    // the epoch, outside every window).
    const store::Range range = store::Range::half_open(cutoff_key(secs_to_nanos(cut_secs)),
                                                       store::be64(uint64_t{1} << 63));
    auto trees = s_->db.trees();
    if (!trees) return fail(std::move(trees.error()));
    size_t pid_trees = 0;
    for (const auto& tree : *trees) pid_trees += is_pid_tree(tree.name());
    // The cursors together buffer about kScanBufferedEntries entries at most.
    const size_t n = std::max<size_t>(pid_trees, 1);
    const uint64_t max_chunk = std::max<size_t>(1, kScanBufferedEntries / n);
    const uint64_t max_bytes = std::max<size_t>(kScanCursorMinBytes, kScanBufferedBytes / n);
    auto impl = std::make_unique<RecentScan::Impl>();
    for (const auto& tree : *trees)
        if (is_pid_tree(tree.name()))
            impl->cursors.push_back(tree.iter_growing(range, store::Order::Descending, max_chunk, max_bytes));
    impl->values.resize(impl->cursors.size());
    for (uint32_t i = 0; i < impl->cursors.size(); ++i)
        if (auto r = impl->advance(i); !r) return fail(std::move(r.error()));
    return RecentScan(std::move(impl));
}

Result<EventCounts> Timeline::count_recent(uint64_t window_secs) const {
    s_->group->flush();
    const int64_t cut_secs = sub_scaled(time::unix_seconds(s_->now()), window_to_i64(window_secs), 1);
    const std::string lower = cutoff_key(secs_to_nanos(cut_secs));
    auto names = s_->db.tree_names();
    if (!names) return fail(std::move(names.error()));
    EventCounts counts;
    for (const auto& name : *names) {
        if (!is_pid_tree(name)) continue;
        auto tree = s_->db.open_tree(name);
        if (!tree) return fail(std::move(tree.error()));
        auto r = tree->for_each(store::Range::at_least(lower), store::Order::Ascending,
                                [&](std::string_view, std::string_view v) {
                                    auto flag = json::from_json<TimelineAllowedFlag>(v);
                                    if (flag) {
                                        ++counts.events;
                                        if (!flag->allowed) ++counts.denied;
                                    }
                                    return true;
                                });
        if (!r) return fail(std::move(r.error()));
    }
    return counts;
}

std::vector<SecurityEvent> Timeline::events_since_cursor(std::string_view cursor, size_t limit) const {
    s_->group->flush();
    std::vector<SecurityEvent> out;
    size_t examined = 0;
    bool capped = false;
    for (const auto& name : s_->pid_trees()) {
        auto tree = s_->db.open_tree(name);
        if (!tree) continue;
        (void)tree->for_each(store::Range::all(), store::Order::Ascending, [&](std::string_view, std::string_view v) {
            if (examined >= kCursorScanCap) {
                capped = true;
                return false;
            }
            ++examined;
            auto e = SecurityEvent::from_json(v);
            if (e) out.push_back(std::move(*e));
            return true;
        });
        if (capped) break;
    }
    if (capped)
        log::warn("events_since_cursor hit scan cap — results may be incomplete", {{"max", kCursorScanCap}});
    std::stable_sort(out.begin(), out.end(),
                     [](const SecurityEvent& a, const SecurityEvent& b) { return a.timestamp < b.timestamp; });
    if (!cursor.empty()) {
        auto it = std::find_if(out.begin(), out.end(), [&](const SecurityEvent& e) { return e.id == cursor; });
        if (it != out.end()) out.erase(out.begin(), it + 1);
    }
    if (out.size() > limit) out.resize(limit);
    return out;
}

namespace {

// The numbers of store order after a position.
store::Range numbers_after(const std::optional<TimelinePosition>& after) {
    if (!after) return store::Range::all();
    return {store::Bound{store::be64(after->seq), false}, std::nullopt};
}

struct TimelineIdOnly {
    std::string id;
};

}  // namespace

}  // namespace hv::analyzer

template <>
struct hv::json::Record<hv::analyzer::TimelineIdOnly> {
    static constexpr std::string_view name = "SecurityEvent";
    static constexpr auto fields = std::make_tuple(hv::json::field("id", &hv::analyzer::TimelineIdOnly::id));
};

namespace hv::analyzer {

Result<std::vector<StoredEvent>> Timeline::stored_after(const std::optional<TimelinePosition>& after,
                                                        size_t limit) const {
    s_->group->flush();
    std::vector<StoredEvent> out;
    if (limit == 0) return out;
    // Pid trees by name, listed again when a number names a tree newer than the last listing.
    std::unordered_map<std::string, store::Tree> trees;
    std::unordered_set<std::string> missing;
    auto tree_named = [&](const std::string& name) -> Result<const store::Tree*> {
        if (auto it = trees.find(name); it != trees.end()) return &it->second;
        if (missing.contains(name)) return nullptr;
        auto all = s_->db.trees();
        if (!all) return fail(std::move(all.error()));
        trees.clear();
        for (auto& t : *all)
            if (is_pid_tree(t.name())) trees.emplace(t.name(), std::move(t));
        if (auto it = trees.find(name); it != trees.end()) return &it->second;
        missing.insert(name);
        return nullptr;
    };
    auto numbers = s_->seq_order->iter(numbers_after(after), store::Order::Ascending);
    while (out.size() < limit) {
        auto entry = numbers.next();
        if (!entry) return fail(std::move(entry.error()));
        if (!*entry) break;
        const auto seq = store::from_be64((*entry)->key);
        const std::string& pos = (*entry)->value;
        if (!seq || pos.size() <= 8) continue;
        auto tree = tree_named(pos.substr(8));
        if (!tree) return fail(std::move(tree.error()));
        if (!*tree) continue;  // pruned
        auto value = (*tree)->get(std::string_view(pos).substr(0, 8));
        if (!value) return fail(std::move(value.error()));
        if (!*value) continue;  // pruned
        // Read after the value: a value replaced since belongs to its new number only.
        auto current = s_->seq_of->get(pos);
        if (!current) return fail(std::move(current.error()));
        if (!*current || *current != (*entry)->key) continue;
        out.push_back(StoredEvent{TimelinePosition{*seq}, std::move(**value)});
    }
    return out;
}

Result<uint64_t> Timeline::count_after(const std::optional<TimelinePosition>& after) const {
    s_->group->flush();
    uint64_t count = 0;
    auto r = s_->seq_order->for_each(numbers_after(after), store::Order::Ascending,
                                     [&](std::string_view, std::string_view) {
                                         ++count;
                                         return true;
                                     });
    if (!r) return fail(std::move(r.error()));
    return count;
}

Result<std::optional<TimelinePosition>> Timeline::position_of(std::string_view id) const {
    s_->group->flush();
    auto trees = s_->db.trees();
    if (!trees) return fail(std::move(trees.error()));
    std::optional<std::string> found;  // its time key and tree name
    for (const auto& t : *trees) {
        if (!is_pid_tree(t.name())) continue;
        auto r = t.for_each(store::Range::all(), store::Order::Ascending, [&](std::string_view k, std::string_view v) {
            auto e = json::from_json<TimelineIdOnly>(v);
            if (e && e->id == id) {
                found = std::string(k) + t.name();
                return false;
            }
            return true;
        });
        if (!r) return fail(std::move(r.error()));
        if (found) break;
    }
    if (!found) return std::optional<TimelinePosition>{};
    auto number = s_->seq_of->get(*found);
    if (!number) return fail(std::move(number.error()));
    if (!*number) return std::optional<TimelinePosition>{};
    auto seq = store::from_be64(**number);
    if (!seq) return std::optional<TimelinePosition>{};
    return std::optional<TimelinePosition>{TimelinePosition{*seq}};
}

// ---------------------------------------------------------------------------------------------

Result<uint64_t> Timeline::gc(int64_t max_age_secs) const {
    s_->group->flush();
    const int64_t cut_secs = sub_scaled(time::unix_seconds(s_->now()), max_age_secs, 1);
    const std::string upper = cutoff_key(secs_to_nanos(cut_secs));
    auto removed = s_->remove_below(upper);
    s_->measure_size();
    if (!removed) return fail(std::move(removed.error()));
    return *removed;
}

uint64_t Timeline::db_size_bytes() const {
    s_->group->flush();
    auto n = s_->db.size_on_disk();
    return n ? *n : 0;
}

uint64_t Timeline::stored_size_bytes() const { return s_->stored_bytes.load(std::memory_order_relaxed); }

bool Timeline::writes_failing() const { return s_->write_failures.failing(); }

Result<void> Timeline::check_readable() const {
    // One small read, whatever the number of pid trees.
    auto n = s_->db.size_on_disk();
    if (!n) return fail(std::move(n.error()));
    return {};
}

Result<void> Timeline::prune(int64_t max_age_secs, uint64_t max_bytes) const {
    s_->group->flush();
    auto removed = gc(max_age_secs);
    if (!removed) return fail(std::move(removed.error()));
    if (*removed > 0) log::info("Pruned old events by age", {{"removed", *removed}});

    int64_t window = max_age_secs;
    int passes = 0;
    for (;;) {
        auto size = s_->db.size_on_disk();
        if (!size) break;
        if (*size <= max_bytes) break;
        if (window <= kMinShrinkWindow) break;
        window = static_cast<int64_t>(static_cast<__int128>(window) * 3 / 4);
        auto n = gc(window);
        if (!n) return fail(std::move(n.error()));
        ++passes;
        if (*n > 0)
            log::info("Pruned events for size cap (pass " + std::to_string(passes) + ")",
                      {{"removed", *n}, {"window_secs", window}, {"db_bytes", db_size_bytes()}});
        if (passes >= kMaxShrinkPasses) break;
    }

    uint64_t dropped = 0;
    for (const auto& name : s_->pid_trees()) {
        // Tested and dropped in one statement, so an insert that lands first keeps its tree.
        auto d = s_->db.drop_tree_if_empty(name);
        if (d && *d) {
            s_->forget_tree(name);
            s_->forget_stored(name);
            ++dropped;
        }
    }
    if (dropped > 0) log::info("Dropped empty timeline trees", {{"dropped", dropped}});

    if (auto f = s_->db.vacuum(); !f) log::warn("Timeline flush after prune failed", {{"err", f.error()}});
    s_->measure_size();
    return {};
}

}  // namespace hv::analyzer
