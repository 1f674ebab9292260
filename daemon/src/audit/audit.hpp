#pragma once
// The append-only, SHA-256 hash-chained audit log.
//
// Each entry is stored in the default tree of its own store directory under the 8-byte
// big-endian `seq`, as its compact JSON form. Its hash covers
//   seq|timestamp(+00:00 form)|entry type|payload as compact JSON|prev_hash
// so that changing a stored entry, or inserting or removing one anywhere but at the end,
// makes verification fail at that entry or the one after it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "store/store.hpp"

namespace hv::audit {

using Json = json::Value;

enum class AuditEntryType : uint8_t {
    SecurityEvent,
    ThreatDetected,
    PolicyChange,
    ConfigChange,
    DaemonStart,
    DaemonStop,
    AccessGranted,
    AccessDenied,
    EscalationRequested,
    EscalationResolved,
};

inline constexpr std::array<AuditEntryType, 10> kAllEntryTypes = {
    AuditEntryType::SecurityEvent,       AuditEntryType::ThreatDetected,     AuditEntryType::PolicyChange,
    AuditEntryType::ConfigChange,        AuditEntryType::DaemonStart,        AuditEntryType::DaemonStop,
    AuditEntryType::AccessGranted,       AuditEntryType::AccessDenied,       AuditEntryType::EscalationRequested,
    AuditEntryType::EscalationResolved,
};

// The JSON name ("security_event", ...).
std::string_view entry_type_name(AuditEntryType t);
std::optional<AuditEntryType> entry_type_from_name(std::string_view name);

struct AuditEntry {
    uint64_t seq = 0;
    time::Timestamp timestamp{};
    AuditEntryType entry_type = AuditEntryType::SecurityEvent;
    Json payload;
    std::string prev_hash;
    std::string hash;

    // The compact stored form: {"seq":..,"timestamp":"..Z","entry_type":..,"payload":..,"prev_hash":..,"hash":..}.
    std::string to_json() const;
    // Strict reading of one stored entry.
    static Result<AuditEntry> from_json(std::string_view bytes);
};

// The payload as compact JSON text: members in stored order, only the escapes \" \\ \b \t \n \f \r
// and \u00xx for other control characters, everything else as is, numbers in their shortest
// round-trip form. A payload read back from storage renders to exactly its stored text.
std::string render_compact(const Json& value);

// A payload of text, integer and boolean members, rendered as it is added: the text
// render_compact gives for the object of these members once its texts are made valid UTF-8 as
// the log makes them. For a caller that makes many entries and need not build a Json value for
// each.
class TextPayload {
public:
    TextPayload& add(std::string_view name, std::string_view value);
    TextPayload& add_int(std::string_view name, int64_t value);
    TextPayload& add_uint(std::string_view name, uint64_t value);
    TextPayload& add_bool(std::string_view name, bool value);
    // The object of the members so far, as the log stores it.
    std::string text() const;

private:
    friend class AuditLog;
    // Starts a member: the separator and `"name":`.
    void member(std::string_view name);
    // The whole object: "{}" when no member was added.
    std::string finished() &&;
    std::string text_;  // "{" and the members so far, without the closing brace
};

// SHA-256 (64 lower-case hex digits) of "seq|timestamp|entry_type|payload|prev_hash".
std::string compute_hash(uint64_t seq, std::string_view timestamp_offset, std::string_view entry_type,
                         std::string_view payload, std::string_view prev_hash);

struct ChainVerdict {
    bool valid = true;
    std::optional<uint64_t> first_invalid_seq;
    bool operator==(const ChainVerdict&) const = default;
};

// One stored record read back: its seq (from the key) and the entry, none when unreadable.
struct StoredRecord {
    uint64_t seq = 0;
    std::optional<AuditEntry> entry;
};

// Stored records newest first, fetched from the store in chunks (see AuditLog::records).
class RecordCursor {
public:
    // The next record, nullopt at the end.
    Result<std::optional<StoredRecord>> next();

private:
    friend class AuditLog;
    explicit RecordCursor(store::Cursor c) : cursor_(std::move(c)) {}
    store::Cursor cursor_;
};

// The parts of the export document around its entries (see AuditLog::export_document).
std::string export_head(time::Timestamp exported_at, bool chain_valid, uint64_t entry_count);
std::string_view export_tail();
// How many of the newest records an export with this limit holds.
uint64_t export_record_limit(uint64_t limit);

class AuditLog {
public:
    using Clock = std::function<time::Timestamp()>;

    // Opens or creates the log in `dir` and continues its chain. Newest records that do not read
    // (a cut or damaged end) are kept as they are: the chain continues from the newest record that
    // reads, numbered after the newest record stored, so that verify_chain names the damaged one.
    static Result<std::shared_ptr<AuditLog>> open(const std::filesystem::path& dir, Clock clock = {});
    // A fresh log in the temporary directory: "halvorin-audit-<nanoseconds since the epoch>".
    static Result<std::shared_ptr<AuditLog>> open_temp(Clock clock = {});
    static std::filesystem::path temp_dir_for(time::Timestamp now);

    // This log stands in for the persistent one, which could not be opened for `cause`: the chain
    // check then answers that, not "verified". Set before the log is shared.
    void mark_fallback(const Error& cause) { fallback_cause_ = cause.to_string(); }
    const std::optional<std::string>& fallback_cause() const { return fallback_cause_; }

    // The temporary logs that earlier starts fell back to (directories "halvorin-audit-*" of this
    // user in the temporary directory, none of them open): the entries of each are appended to
    // this log, in their order, each marked as recovered (its payload gains "recovered_from",
    // "recovered_seq" and "recovered_at"), and the temporary log is removed. A temporary log that
    // cannot be read whole is left where it is and named in a WARN. Returns how many entries
    // were recovered.
    uint64_t recover_temp_logs();

    // Appends one entry; strictly sequential across threads. An append that fails stores
    // nothing and uses no `seq`: the next entry takes the number it would have had.
    Result<AuditEntry> append(AuditEntryType type, Json payload);
    // How the entry of an action that must go ahead whatever the store says was recorded.
    enum class Recording {
        Stored,
        Held,     // the store refused it: kept in memory, stored once the store takes writes again
        Refused,  // the store refused it and the hold was full: not recorded (logged at ERROR)
    };
    struct Recorded {
        Recording recording = Recording::Stored;
        std::optional<Error> err;  // why the store refused the entry
    };
    // append() for the entry of an action that narrows what an agent may do (ending a session,
    // denying, revoking), which goes ahead when the store cannot be written: such an entry is
    // then held in memory, at most kMaxHeld of them, and stored with the time it was asked at,
    // in the order asked and ahead of every later entry, by the first commit that succeeds (the
    // writer tries again every second while any wait). Entries still held when the log is
    // closed are tried once more, and logged at ERROR as lost if that fails too.
    Recorded append_or_hold(AuditEntryType type, Json payload);
    // Entries held now, and those refused by a full hold since the log was opened.
    size_t held_entries() const;
    uint64_t held_dropped() const;
    static constexpr size_t kMaxHeld = 4096;

    // append() for callers that cannot act on a failure: logs it at ERROR and returns.
    void try_append(AuditEntryType type, Json payload);
    void try_append(AuditEntryType type, TextPayload payload);
    // try_append() for a caller with more entries to come at once (the kernel-event loop with
    // messages waiting), which need not wait for each: the entry is numbered in call order and
    // stored by the log's writer thread, with whatever else is waiting, in one synced commit.
    // At most kMaxDeferred are ever unstored: beyond that the caller waits. Reads see an entry
    // once it is stored; commit_deferred() waits for that.
    void defer(AuditEntryType type, Json payload);
    void defer(AuditEntryType type, TextPayload payload);
    // Returns once every entry deferred before the call is stored (or, on a failure, logged at
    // ERROR and dropped).
    void commit_deferred() noexcept;
    // Deferred entries that nobody waits for are stored within a few milliseconds, with those
    // deferred meanwhile; hurry() has the writer store those deferred so far at once (for a
    // caller that is about to wait for them without blocking, as all_stored() tells).
    void hurry() noexcept;
    // Whether every entry asked for so far is done with, without waiting.
    bool all_stored() const noexcept;
    // The commits the writer has tried since the log was opened (tests and diagnostics).
    uint64_t commits() const noexcept;
    // Enough to ride out a slow sync of the disk (about 0.1 s) under a flood of new entries.
    static constexpr size_t kMaxDeferred = 4096;

    ~AuditLog();

    // Walks every stored entry in `seq` order and checks numbering, links and hashes: the first
    // invalid `seq` is the first number missing from 0 on (a removed entry is named itself),
    // else that of the first entry whose link is wrong, else that of the first entry whose hash
    // is wrong; a record that does not read is named by its key. Takes no lock.
    ChainVerdict verify_chain() const;
    // At most `limit` stored records, newest first; unreadable records are skipped but counted.
    std::vector<AuditEntry> recent_entries(uint64_t limit) const;
    // recent_entries(limit).size(), without holding the entries.
    uint64_t recent_entry_count(uint64_t limit) const;
    // The export document: the newest max(limit, 10000) entries, the chain verdict and notes.
    std::string export_document(uint64_t limit) const;
    // At most `limit` stored records, newest first, from the record `newest_seq` down (default:
    // from the newest); what recent_entries reads, without holding it all in memory.
    RecordCursor records(uint64_t limit, std::optional<uint64_t> newest_seq = std::nullopt) const;
    // The log's clock.
    time::Timestamp now() const;
    // One read of the log's tree: whether the store answers.
    Result<void> check_readable() const;

    const std::filesystem::path& path() const { return dir_; }

private:
    AuditLog(store::Db db, store::Tree tree, std::filesystem::path dir, Clock clock);

    store::Db db_;
    store::Tree tree_;
    std::filesystem::path dir_;
    Clock clock_;
    std::optional<std::string> fallback_cause_;

    // The entry that would follow the chain, and its stored text. A payload already rendered
    // (`rendered`, from a TextPayload) is taken as it is; `payload` is then left as given.
    Result<AuditEntry> make_entry(uint64_t seq, const std::string& prev_hash, AuditEntryType type, Json payload,
                                  const std::optional<std::string>& rendered, std::string& text,
                                  std::optional<time::Timestamp> at) const;
    Result<AuditEntry> append_asked(AuditEntryType type, Json payload, std::optional<std::string> rendered);
    void defer_asked(AuditEntryType type, Json payload, std::optional<std::string> rendered);

    // The chain's end, the entries asked for and the thread that stores them.
    struct Writer;
    std::unique_ptr<Writer> w_;
};

}  // namespace hv::audit

template <>
struct hv::json::Enum<hv::audit::AuditEntryType> {
    static constexpr std::array<std::string_view, 10> names = {
        "security_event", "threat_detected", "policy_change",        "config_change",      "daemon_start",
        "daemon_stop",    "access_granted",  "access_denied",        "escalation_requested", "escalation_resolved",
    };
};

template <>
struct hv::json::Record<hv::audit::AuditEntry> {
    using E = hv::audit::AuditEntry;
    static constexpr std::string_view name = "AuditEntry";
    static constexpr auto fields = std::make_tuple(
        hv::json::field("seq", &E::seq), hv::json::field("timestamp", &E::timestamp),
        hv::json::field("entry_type", &E::entry_type), hv::json::field("payload", &E::payload),
        hv::json::field("prev_hash", &E::prev_hash), hv::json::field("hash", &E::hash));
};
