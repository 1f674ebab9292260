#pragma once
// The event timeline: every accepted SecurityEvent, filed by process.
//
// Persistent layer: one store tree per pid, "pid:{pid}", keyed by the event's timestamp as
// 8-byte big-endian signed nanoseconds (a second event of the same pid and nanosecond replaces
// the first). Beside them the store keeps each stored event's sequence number: a counter given
// out inside the commit that stores the event, so numbers follow the order in which events were
// stored, whatever their timestamps (a replaced event gets a new number). A store made before the
// numbers existed has its events numbered in key order when it is first opened. In-memory layer: a ring of the last 256 accepted events of each pid, which
// serves the short look-backs of the event loop without touching the disk. The rings as a whole
// are bounded: at most `RingBounds::max_pids` pids (the least recently inserted pid's ring goes
// first) and `RingBounds::max_bytes` of estimated event size. What leaves a ring early is still in
// the tree, and reads that would miss it read the tree instead.
//
// Copies of a Timeline share everything. Every operation blocks on the calling thread; the
// ring lock is held only for the in-memory step, never across store I/O.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "analyzer/heuristics.hpp"
#include "common/event.hpp"
#include "common/time.hpp"

namespace hv::store {
class Db;
}

namespace hv::analyzer {

inline constexpr size_t kRingCapacity = 256;
// Bounds of all rings together.
inline constexpr size_t kRingMaxPids = 4096;
inline constexpr size_t kRingMaxBytes = 64ull * 1024 * 1024;
inline constexpr size_t kCursorScanCap = 10000;
// Start-up and periodic prune arguments.
inline constexpr int64_t kPruneMaxAgeSecs = 604800;
inline constexpr uint64_t kPruneMaxBytes = 104857600;
// A timeline directory whose regular files add up to more than this is deleted before opening.
inline constexpr uint64_t kTimelineDiskLimit = 524288000;

struct RingBounds {
    size_t max_pids = kRingMaxPids;
    size_t max_bytes = kRingMaxBytes;
};

// How many stored events a window holds, and how many of them were denied.
struct EventCounts {
    uint64_t events = 0;
    uint64_t denied = 0;  // `allowed` false
    bool operator==(const EventCounts&) const = default;
};

// Where a stored event sits in store order: its sequence number.
struct TimelinePosition {
    uint64_t seq = 0;
    auto operator<=>(const TimelinePosition&) const = default;
};

// A stored value with its position.
struct StoredEvent {
    TimelinePosition position;
    std::string json;
};

// What the rings hold now.
struct RingUsage {
    size_t pids = 0;
    size_t events = 0;
    size_t bytes = 0;  // estimated
};

// One pass over the stored events of a window, newest first, in all_recent's order (equal times:
// the pid tree whose name sorts first comes first), one stored value at a time. It merges one
// descending cursor per pid tree; each cursor reads a single entry first and larger chunks only
// as it is drained, so memory follows the number of trees, not the number of events. Every tree
// is seen as it is when its cursor reads it. Blocks the calling thread.
class RecentScan {
public:
    RecentScan(RecentScan&&) noexcept;
    RecentScan& operator=(RecentScan&&) noexcept;
    ~RecentScan();
    // Replaces `value` with the next stored value (an event's JSON); false at the end.
    Result<bool> next(std::string& value);

    struct Impl;

private:
    friend class Timeline;
    explicit RecentScan(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class Timeline {
public:
    using Clock = std::function<time::Timestamp()>;

    // Opens (creating when missing) the timeline store in `dir`.
    static Result<Timeline> open(const std::filesystem::path& dir, Clock clock = {}, RingBounds bounds = {});
    // A timeline on a temporary store, removed when the last copy closes.
    static Result<Timeline> open_temp(Clock clock = {}, RingBounds bounds = {});
    // /var/lib/halvorin/timeline, for every uid.
    static std::filesystem::path default_dir();
    // Before opening: when the regular files under `dir` (symbolic links not followed) add up to
    // more than kTimelineDiskLimit, WARN and delete and recreate the directory. Creates the
    // parent directory when missing. Failures are ignored.
    static void disk_safety_check(const std::filesystem::path& dir);
    // disk_safety_check, then open(dir); on failure WARN "Failed to open persistent timeline DB,
    // falling back to temp" and open_temp(); "timeline init failed" when that fails too.
    static Result<Timeline> open_with_fallback(const std::filesystem::path& dir, Clock clock = {});

    // True when a target is noise for file_open events.
    static bool is_noise_target(std::string_view target);

    // Keeps the event unless the noise filter declines it: in its pid's ring at once, and in its
    // pid's tree through a group commit (every 10 ms or 1,000 events; a batch that fails is
    // written entry by entry). Store failures are logged at ERROR by the commit; the event stays
    // in the ring. Every read sees the event from the moment this returns. `json` is the event's
    // JSON form when the caller has it already.
    Result<void> insert(const SecurityEvent& event) const;
    Result<void> insert(const SecurityEvent& event, std::string json) const;
    // Commits the inserts made so far; returns when they are stored.
    void flush() const;
    // The pid's events not older than the window: from the ring when it has any inside the
    // window, else from the tree.
    Result<std::vector<SecurityEvent>> recent(uint32_t pid, uint64_t window_secs) const;
    // heuristics::score(recent(pid, window_secs)) without copying the events: the same events,
    // their risk signals summed.
    Result<heuristics::RiskSignals> recent_signals(uint32_t pid, uint64_t window_secs) const;
    // recent() of each pid; the first event of each id; oldest first.
    std::vector<SecurityEvent> recent_for_pids(std::span<const uint32_t> pids, uint64_t window_secs) const;
    // Stored events of every pid not older than the window, newest first, at most `limit`.
    std::vector<SecurityEvent> all_recent(uint64_t window_secs, size_t limit) const;
    // The scan behind all_recent, unlike it failing on a store error: a tree list, tree or
    // first entry that cannot be read fails here, a later read fails RecentScan::next.
    Result<RecentScan> scan_recent(uint64_t window_secs) const;
    // The stored events of every pid in the window of all_recent, counted without holding them:
    // only `allowed` of each stored value is read, and a value without a readable one is not
    // counted. Unlike all_recent, a store read error fails the count.
    Result<EventCounts> count_recent(uint64_t window_secs) const;
    // Stored events after the one whose id is `cursor` (all when not found or empty), oldest
    // first, at most `limit`; reads at most kCursorScanCap entries.
    std::vector<SecurityEvent> events_since_cursor(std::string_view cursor, size_t limit) const;
    // Stored values after a position (from the first stored when none), in store order, at most
    // `limit`. An event stored later than any returned one always comes after it, so a reader
    // that moves its position past what it got misses nothing. Memory follows `limit`.
    Result<std::vector<StoredEvent>> stored_after(const std::optional<TimelinePosition>& after, size_t limit) const;
    // How many stored values lie after a position (all when none).
    Result<uint64_t> count_after(const std::optional<TimelinePosition>& after) const;
    // The position of the stored event whose "id" is `id`, nullopt when none has it. Reads every
    // stored value.
    Result<std::optional<TimelinePosition>> position_of(std::string_view id) const;

    // Deletes events older than the age, shrinks the window while the store is above the size,
    // drops empty pid trees and flushes.
    Result<void> prune(int64_t max_age_secs, uint64_t max_bytes) const;
    // Deletes the entries of every pid tree older than the age, and their numbers; returns how many.
    Result<uint64_t> gc(int64_t max_age_secs) const;
    // The store's size on disk (used pages), 0 when it cannot be read.
    uint64_t db_size_bytes() const;
    // The size as of the timeline's last write, without touching the store (what the status
    // routes show): kept up to date by every commit, prune and gc; 0 when it could not be read.
    uint64_t stored_size_bytes() const;
    // True from a batch of which an event could not be stored to the next batch stored whole.
    bool writes_failing() const;
    // One read of the store (its page counts, not its tree list): whether the store answers.
    Result<void> check_readable() const;

    const std::filesystem::path& path() const;

    // The 8-byte key of a time.
    static std::string time_key(time::Timestamp t);
    // The size an event is counted with against RingBounds::max_bytes: the object and its texts.
    static size_t ring_bytes(const SecurityEvent& event);
    RingUsage ring_usage() const;
    // The rings of processes of a session that ended go (their events stay in the store, which
    // reads of them fall back to), so that ended sessions keep no memory.
    void release_pids(std::span<const uint32_t> pids) const;

    struct State;

private:
    explicit Timeline(std::shared_ptr<State> s) : s_(std::move(s)) {}
    static Result<Timeline> make(store::Db db, Clock clock, RingBounds bounds);
    std::shared_ptr<State> s_;
};

}  // namespace hv::analyzer
