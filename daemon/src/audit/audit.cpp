#include "audit/audit.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "common/digest.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"
#include "common/failure_tally.hpp"
#include "common/guarded.hpp"

namespace hv::audit {

namespace {

constexpr const auto& kTypeNames = json::Enum<AuditEntryType>::names;

constexpr uint64_t kExportMinimum = 10000;
constexpr std::string_view kAppendFailed = "Audit log append failed — chain may have a gap (disk full? read-only?)";
constexpr const char* kWriteFailed = "Failed to write audit entry to store";
constexpr std::string_view kDamagedEnd =
    "Audit log's newest records do not read — kept as they are; the chain continues after them";
constexpr std::string_view kRecovered = "Audit entries of a temporary log recovered into the persistent log";
constexpr std::string_view kNotRecovered = "Temporary audit log not recovered — its entries stay where they are";
constexpr std::string_view kHeldStored = "Audit entries held in memory are stored";
constexpr std::string_view kHeldLost = "Audit entries held in memory are lost: the store never took them";
constexpr std::string_view kHeldDropped = "Audit hold full — protective entry dropped";
constexpr auto kHeldRetry = std::chrono::seconds(1);
// Deferred entries that nobody waits for gather this long (or until this many wait) before the
// writer stores them, so that a flood of them costs one synced commit per interval rather than
// one per turn of the writer.
constexpr auto kDeferredGather = std::chrono::milliseconds(5);
constexpr size_t kGatherEnough = 1024;
constexpr int kAuditPageSize = 4096;
constexpr int64_t kAuditWalBytes = 4ll * 1024 * 1024;
constexpr int kAuditWriterCacheKib = 1024;

time::Timestamp read_clock(const AuditLog::Clock& clock) { return clock ? clock() : time::now(); }

// The stored form around an already rendered payload.
std::string entry_text(const AuditEntry& e, std::string_view payload_text) {
    std::string s;
    s.reserve(payload_text.size() + e.prev_hash.size() + e.hash.size() + 128);
    s += "{\"seq\":";
    s += std::to_string(e.seq);
    s += ",\"timestamp\":\"";
    time::append_z(s, e.timestamp);
    s += "\",\"entry_type\":\"";
    s += entry_type_name(e.entry_type);
    s += "\",\"payload\":";
    s += payload_text;
    s += ",\"prev_hash\":\"";
    json::escape_into(s, e.prev_hash);
    s += "\",\"hash\":\"";
    json::escape_into(s, e.hash);
    s += "\"}";
    return s;
}

// Length of the valid UTF-8 sequence at s[i], 0 when it is not one.
size_t utf8_sequence(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (size_t k = 2; k < len; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    return len;
}

// The same well-formed sequences as utf8_sequence.
bool utf8_valid(std::string_view s) { return utf8::is_valid(s); }

// Each byte that starts no valid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_sequence(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.data() + i, n);
            i += n;
        }
    }
    return out;
}

// Texts that enter the log must read back: invalid UTF-8 in strings and member names is
// replaced, so that the stored entry stays readable and its chain verifiable.
void make_utf8(Json& v) {
    if (v.is_string()) {
        auto& str = v.get_ref<std::string&>();
        if (!utf8_valid(str)) str = utf8_lossy(str);
    } else if (v.is_array()) {
        for (auto& e : v) make_utf8(e);
    } else if (v.is_object()) {
        bool keys_ok = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            make_utf8(it.value());
            if (!utf8_valid(it.key())) keys_ok = false;
        }
        if (!keys_ok) {
            Json fixed = Json::object();
            for (auto it = v.begin(); it != v.end(); ++it) fixed[utf8_lossy(it.key())] = std::move(it.value());
            v = std::move(fixed);
        }
    }
}

// Reads one JSON value as Reader::read_value does, failing exactly where that fails, without
// building it, and tells whether the value's text is already what render_compact writes for
// the value read_value would give: compact, no member name repeated (a repeated name collapses
// into one member when read), strings and numbers in the writer's own form.
class CanonicalCheck {
public:
    bool read(json::Reader& r, bool& canonical) {
        out_.clear();
        repeated_ = false;
        r.peek();
        const size_t start = r.index();
        json::Writer w(out_);
        if (!walk(r, w, 0)) return false;
        canonical = !repeated_ && r.input().substr(start, r.index() - start) == out_;
        return true;
    }

private:
    bool walk(json::Reader& r, json::Writer& w, size_t depth) {
        const int c = r.peek();
        if (c == '"') {
            if (!r.read_string(text_)) return false;
            w.string(text_);
            return true;
        }
        if (c == '[') {
            if (!r.enter_array()) return false;
            w.begin_array();
            for (;;) {
                const int k = r.next_element();
                if (k < 0) return false;
                if (k == 0) break;
                w.element();
                if (!walk(r, w, depth + 1)) return false;
            }
            if (!r.leave_array()) return false;
            w.end_array();
            return true;
        }
        if (c == '{') {
            if (!r.enter_object()) return false;
            w.begin_object();
            if (keys_.size() <= depth) keys_.resize(depth + 1);
            size_t n = 0;
            for (;;) {
                const int k = r.next_key(text_);
                if (k < 0) return false;
                if (k == 0) break;
                if (!r.colon()) return false;
                w.key(text_);
                // Each level keeps its own names; a member's value may hold objects of its own.
                auto& names = keys_[depth];
                if (n < names.size()) names[n] = text_;
                else names.push_back(text_);
                ++n;
                if (!walk(r, w, depth + 1)) return false;
            }
            if (!r.leave_object()) return false;
            w.end_object();
            if (n > 1 && has_repeat(keys_[depth], n)) repeated_ = true;
            return true;
        }
        if (!r.read_content(scalar_)) return false;
        switch (scalar_.kind) {
            case json::Content::Kind::Null: w.null(); break;
            case json::Content::Kind::Bool: w.boolean(scalar_.b); break;
            case json::Content::Kind::U64: w.u64(scalar_.u); break;
            case json::Content::Kind::I64: w.i64(scalar_.i); break;
            case json::Content::Kind::F64: w.f64(scalar_.f); break;
            default: repeated_ = true; break;  // not reached: containers and strings are walked above
        }
        return true;
    }

    static bool has_repeat(const std::vector<std::string>& names, size_t n) {
        if (n <= 16) {
            for (size_t i = 1; i < n; ++i)
                for (size_t j = 0; j < i; ++j)
                    if (names[i] == names[j]) return true;
            return false;
        }
        std::vector<std::string_view> sorted(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(n));
        std::sort(sorted.begin(), sorted.end());
        return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    }

    std::string out_;
    std::string text_;
    json::Content scalar_;
    std::vector<std::vector<std::string>> keys_;
    bool repeated_ = false;
};

// A stored payload as its text, read and checked by CanonicalCheck.
struct StoredPayloadText {
    CanonicalCheck* check = nullptr;
    std::string_view text;
    bool canonical = false;
};

// What the chain walk needs of one stored entry. Its members, names and rules are those of
// AuditEntry, so that it reads exactly the documents AuditEntry::from_json reads.
struct StoredLink {
    uint64_t seq = 0;
    time::Timestamp timestamp{};
    AuditEntryType entry_type = AuditEntryType::SecurityEvent;
    StoredPayloadText payload;
    std::string prev_hash;
    std::string hash;
};

}  // namespace
}  // namespace hv::audit

template <>
struct hv::json::Codec<hv::audit::StoredPayloadText> {
    static void write(Writer& w, const hv::audit::StoredPayloadText& p) { w.raw(p.text); }
    static bool read(Reader& r, hv::audit::StoredPayloadText& p) {
        r.peek();
        const size_t start = r.index();
        if (!p.check->read(r, p.canonical)) return false;
        p.text = r.input().substr(start, r.index() - start);
        return true;
    }
};

template <>
struct hv::json::Record<hv::audit::StoredLink> {
    using E = hv::audit::StoredLink;
    static constexpr std::string_view name = "AuditEntry";
    static constexpr auto fields = std::make_tuple(
        hv::json::field("seq", &E::seq), hv::json::field("timestamp", &E::timestamp),
        hv::json::field("entry_type", &E::entry_type), hv::json::field("payload", &E::payload),
        hv::json::field("prev_hash", &E::prev_hash), hv::json::field("hash", &E::hash));
};

namespace hv::audit {
namespace {

// compute_hash for a chain walk: one digest context for every entry, the hashed text fed in
// its pieces, and the result compared with the stored hash without making a text of it.
class ChainHasher {
public:
    ChainHasher() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {}
    ~ChainHasher() {
        EVP_MD_CTX_free(ctx_);
        EVP_MD_free(md_);
    }
    ChainHasher(const ChainHasher&) = delete;
    ChainHasher& operator=(const ChainHasher&) = delete;

    // compute_hash(seq, timestamp_offset, entry_type, payload, prev_hash) == stored.
    bool matches(uint64_t seq, std::string_view timestamp_offset, std::string_view entry_type,
                 std::string_view payload, std::string_view prev_hash, std::string_view stored) {
        if (!md_ || !ctx_) {
            return compute_hash(seq, timestamp_offset, entry_type, payload, prev_hash) == stored;
        }
        char num[24];
        const auto end = std::to_chars(num, num + sizeof num, seq).ptr;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        const bool ok = EVP_DigestInit_ex(ctx_, md_, nullptr) == 1 && update({num, static_cast<size_t>(end - num)}) &&
                        update("|") && update(timestamp_offset) && update("|") && update(entry_type) &&
                        update("|") && update(payload) && update("|") && update(prev_hash) &&
                        EVP_DigestFinal_ex(ctx_, digest, &len) == 1;
        if (!ok) return compute_hash(seq, timestamp_offset, entry_type, payload, prev_hash) == stored;
        static constexpr char kDigits[] = "0123456789abcdef";
        if (stored.size() != 2 * static_cast<size_t>(len)) return false;
        for (unsigned int i = 0; i < len; ++i)
            if (stored[2 * i] != kDigits[digest[i] >> 4] || stored[2 * i + 1] != kDigits[digest[i] & 15]) return false;
        return true;
    }

private:
    bool update(std::string_view s) { return s.empty() || EVP_DigestUpdate(ctx_, s.data(), s.size()) == 1; }
    EVP_MD* md_;
    EVP_MD_CTX* ctx_;
};

// Reads stored entries one after another into the same working space.
class LinkReader {
public:
    LinkReader() { link_.payload.check = &check_; }
    // The entry's link fields, or nullptr when the stored value is not a readable entry.
    const StoredLink* read(std::string_view bytes) {
        json::Reader r(bytes);
        if (!json::Codec<StoredLink>::read(r, link_) || !r.finish()) return nullptr;
        return &link_;
    }

private:
    CanonicalCheck check_;
    StoredLink link_;
};

}  // namespace

std::string_view entry_type_name(AuditEntryType t) { return kTypeNames[static_cast<size_t>(t)]; }

std::optional<AuditEntryType> entry_type_from_name(std::string_view name) {
    for (size_t i = 0; i < kTypeNames.size(); ++i)
        if (kTypeNames[i] == name) return kAllEntryTypes[i];
    return std::nullopt;
}

std::string render_compact(const Json& value) { return json::dump(value); }

std::string compute_hash(uint64_t seq, std::string_view timestamp_offset, std::string_view entry_type,
                         std::string_view payload, std::string_view prev_hash) {
    std::string text;
    text.reserve(timestamp_offset.size() + entry_type.size() + payload.size() + prev_hash.size() + 24);
    text += std::to_string(seq);
    text += '|';
    text += timestamp_offset;
    text += '|';
    text += entry_type;
    text += '|';
    text += payload;
    text += '|';
    text += prev_hash;
    return digest::sha256_hex(text);
}

std::string AuditEntry::to_json() const { return json::to_string(*this); }

Result<AuditEntry> AuditEntry::from_json(std::string_view bytes) {
    auto r = json::from_json<AuditEntry>(bytes);
    if (!r) return fail(r.error().to_string());
    return std::move(*r);
}

// One writer thread per log stores every entry: an append hands its entry over and waits for
// the commit that holds it; deferred entries are not waited for. Whatever is queued when the
// thread comes back from one commit goes into the next, so that a burst of entries costs one
// synced commit per turn instead of one per entry, and the caller that defers goes on with its
// own work meanwhile.
struct AuditLog::Writer {
    struct Asked {
        AuditEntryType type;
        Json payload;
        std::optional<std::string> rendered;  // a TextPayload's text, in place of `payload`
        std::optional<Result<AuditEntry>>* outcome;  // where append() waits; none when deferred
        // Set for an entry of append_or_hold(): a commit that fails moves it to `held` (and
        // says so here) instead of failing it.
        Recording* recording = nullptr;
        std::optional<time::Timestamp> at;  // the entry's time, fixed when it was first asked
    };
    // An entry that waits in memory for the store, with the time it was asked at.
    struct Held {
        AuditEntryType type;
        Json payload;
        time::Timestamp at;
    };

    std::mutex mu;                 // guards everything below
    std::condition_variable wake;  // for the thread: entries queued, or the log closing
    std::condition_variable done;  // for the callers: a commit is done
    uint64_t next_seq = 0;
    std::string last_hash;
    std::vector<Asked> queued;
    std::vector<Asked> spare;  // always empty: the slots of a stored turn, for `queued` to take
    // Entries of protective actions that the store refused, oldest first: each commit stores
    // them ahead of what it was asked, and the thread tries again every second while any wait.
    std::deque<Held> on_hold;
    size_t held_in_commit = 0;  // of them, taken into the commit being written
    uint64_t held_dropped = 0;  // refused by a full hold, ever
    size_t in_flight = 0;   // entries in the commit being written; none while no commit is
    uint64_t asked = 0;     // entries asked for, ever
    uint64_t finished = 0;  // of those, stored or dropped
    // The entries asked for up to this ticket are waited for: the writer stores them without
    // gathering more.
    uint64_t hurried = 0;
    bool gathering = false;  // the writer waits for more deferred entries
    std::atomic<uint64_t> commits{0};  // tried, ever
    bool closing = false;
    // Made at the first entry. When no thread can be made, the callers store the queue
    // themselves, one at a time.
    std::thread thread;
    bool no_thread = false;

    // Queues one entry; its ticket is the number of entries asked for up to it.
    uint64_t ask(const AuditLog& log, Asked a) {
        queued.push_back(std::move(a));
        const uint64_t ticket = ++asked;
        if (!thread.joinable() && !no_thread) {
            try {
                thread = std::thread([this, &log] { run_guarded("audit writer", [&] { run(log); }); });
            } catch (const std::system_error&) {
                no_thread = true;
            }
        }
        if (!no_thread && (!gathering || queued.size() >= kGatherEnough)) wake.notify_one();
        return ticket;
    }

    // Returns once the first `ticket` entries asked for are done with.
    void wait_finished(std::unique_lock<std::mutex>& lock, const AuditLog& log, uint64_t ticket) {
        hurry(ticket);
        while (finished < ticket) {
            if (no_thread && in_flight == 0)
                store_queued(lock, log);
            else
                done.wait(lock);
        }
    }

    // The entries up to `ticket` go into the next commit without waiting for more.
    void hurry(uint64_t ticket) {
        if (hurried >= ticket) return;
        hurried = ticket;
        if (gathering) wake.notify_one();
    }

    void run(const AuditLog& log) {
        pthread_setname_np(pthread_self(), "halvorin-audit");
        std::unique_lock lock(mu);
        for (;;) {
            auto asked_or_closing = [&] { return closing || !queued.empty(); };
            if (on_hold.empty())
                wake.wait(lock, asked_or_closing);
            else
                wake.wait_for(lock, kHeldRetry, asked_or_closing);
            if (queued.empty() && on_hold.empty()) {
                if (closing) return;
                continue;
            }
            if (queued.empty() && closing) {
                // One last try for the held entries before the log goes.
                store_queued(lock, log);
                if (!on_hold.empty()) log::error(kHeldLost, {{"entries", on_hold.size()}});
                return;
            }
            if (!closing && on_hold.empty() && hurried <= finished && queued.size() < kGatherEnough) {
                gathering = true;
                wake.wait_for(lock, kDeferredGather,
                              [&] { return closing || hurried > finished || queued.size() >= kGatherEnough; });
                gathering = false;
            }
            store_queued(lock, log);
        }
    }

    // Stores what is queued in one commit, with the lock released while it builds and writes.
    void store_queued(std::unique_lock<std::mutex>& lock, const AuditLog& log) {
        std::vector<Asked> held;
        held.swap(queued);
        // The callers go on queueing in the slots of an earlier turn.
        queued.swap(spare);
        std::deque<Held> again;
        again.swap(on_hold);
        held_in_commit = again.size();
        in_flight = held.size();
        uint64_t seq = next_seq;
        std::string hash = last_hash;
        lock.unlock();
        // Entries asked for now that the log holds if the commit fails, with their time.
        for (auto& a : held)
            if (a.recording && !a.at) a.at = read_clock(log.clock_);

        // An entry that fails on its own is told so at once and takes no number; the others
        // stand or fall with the commit.
        std::vector<std::optional<AuditEntry>> built(held.size());
        std::vector<bool> settled(held.size(), false);
        std::optional<Error> err;
        try {
            store::Batch batch;
            // The held entries first, in the order they were asked, with their own times.
            for (auto it = again.begin(); it != again.end();) {
                std::string text;
                auto entry = log.make_entry(seq, hash, it->type, it->payload, std::nullopt, text, it->at);
                if (!entry) {
                    log_failure(entry.error().to_string(), it->type);
                    it = again.erase(it);
                    continue;
                }
                batch.insert(log.tree_, store::be64(seq), std::move(text));
                hash = entry->hash;
                ++seq;
                ++it;
            }
            for (size_t i = 0; i < held.size(); ++i) {
                auto& a = held[i];
                std::string text;
                // A payload the log may hold is kept for another commit.
                auto entry = a.recording
                                 ? log.make_entry(seq, hash, a.type, a.payload, a.rendered, text, a.at)
                                 : log.make_entry(seq, hash, a.type, std::move(a.payload), a.rendered, text, a.at);
                if (!entry) {
                    settled[i] = true;
                    if (a.outcome)
                        *a.outcome = fail(std::move(entry.error()));
                    else
                        log_failure(entry.error().to_string(), a.type);
                    continue;
                }
                batch.insert(log.tree_, store::be64(seq), std::move(text));
                hash = entry->hash;
                ++seq;
                built[i] = std::move(*entry);
            }
            if (!batch.empty()) {
                commits.fetch_add(1, std::memory_order_relaxed);
                if (auto r = log.db_.apply(batch); !r)
                    err = std::move(r.error()).context(kWriteFailed);
            }
        } catch (const std::exception& e) {
            err = Error(e.what()).context(kWriteFailed);
        }
        size_t dropped = 0;
        AuditEntryType first_dropped{};
        std::vector<Held> now_held;
        for (size_t i = 0; i < held.size(); ++i) {
            auto& a = held[i];
            if (settled[i]) continue;
            if (!err && built[i]) {
                if (a.recording) *a.recording = Recording::Stored;
                if (a.outcome) *a.outcome = std::move(*built[i]);
                continue;
            }
            if (a.recording) {
                // What is held stays within its budget; beyond it the entry is refused as others are.
                if (again.size() + now_held.size() < kMaxHeld) {
                    now_held.push_back(Held{a.type, std::move(a.payload), *a.at});
                    *a.recording = Recording::Held;
                } else {
                    *a.recording = Recording::Refused;
                    lock.lock();
                    const uint64_t total = ++held_dropped;
                    lock.unlock();
                    log::error(kHeldDropped, {{"kind", entry_type_name(a.type)}, {"dropped", total}});
                }
            }
            if (a.outcome) {
                *a.outcome = fail(err ? *err : Error(kWriteFailed));
            } else if (dropped++ == 0) {
                first_dropped = a.type;
            }
        }
        if (dropped) write_failures.failed(err ? *err : Error(std::string(kWriteFailed)), dropped);
        if (!err) write_failures.succeeded();
        if (!err && !again.empty()) log::info(kHeldStored, {{"entries", again.size()}});

        const size_t count = held.size();
        held.clear();
        lock.lock();
        held_in_commit = 0;
        if (!err) {
            next_seq = seq;
            last_hash = std::move(hash);
        } else {
            // Still held, and those held now behind them, in the order they were asked.
            for (auto& h : now_held) again.push_back(std::move(h));
            on_hold.swap(again);
        }
        if (held.capacity() <= kMaxDeferred && spare.capacity() < held.capacity()) spare.swap(held);
        in_flight = 0;
        finished += count;
        done.notify_all();
    }

    // Entries the store refused that nobody waits for (deferred, try_append): counted, one ERROR at
    // most every 10 s, not one per entry.
    FailureTally write_failures{kAppendFailed, log::Level::Error};

    // `entries`: how many held entries one failed commit dropped.
    static void log_failure(const std::string& err, AuditEntryType type, std::optional<size_t> entries = {}) {
        if (!entries)
            log::error(kAppendFailed, {{"err", err}, {"kind", entry_type_name(type)}});
        else
            log::error(kAppendFailed, {{"err", err}, {"kind", entry_type_name(type)}, {"entries", *entries}});
    }
};

AuditLog::AuditLog(store::Db db, store::Tree tree, std::filesystem::path dir, Clock clock)
    : db_(std::move(db)),
      tree_(std::move(tree)),
      dir_(std::move(dir)),
      clock_(std::move(clock)),
      w_(std::make_unique<Writer>()) {}

Result<std::shared_ptr<AuditLog>> AuditLog::open(const std::filesystem::path& dir, Clock clock) {
    std::string context = "Failed to open audit log at " + dir.string();
    // Every append is one commit synced to disk, so what one commit writes is what each append
    // waits for: small pages keep it to the leaf (and the siblings of a split) that the entry
    // lands in, and a short WAL is soon written over in place, where a sync need not also
    // record the file's growth. A log made before keeps its own page size. The checkpoints,
    // which copy the WAL back with a sync of their own, are made beside the commits, not in them.
    // An append changes the newest leaf and its parents only, so a small writer cache holds all
    // one commit touches (a held batch of 1,000 entries is well under 1 MiB of pages); a large
    // one would only keep pages of entries long written, growing with every one up to its size.
    auto db = store::Db::open(dir, store::Options{.sync = store::Sync::Full,
                                                  .page_size = kAuditPageSize,
                                                  .writer_cache_kib = kAuditWriterCacheKib,
                                                  .wal_checkpoint_bytes = kAuditWalBytes,
                                                  .checkpoint_in_background = true});
    if (!db) return fail(db.error().context(context));
    auto tree = db->default_tree();
    if (!tree) return fail(tree.error().context(context));

    auto log = std::shared_ptr<AuditLog>(new AuditLog(*db, *tree, dir, std::move(clock)));
    auto last = tree->last();
    if (!last) return fail(std::move(last.error()).context(context));
    if (!*last) return log;
    auto entry = AuditEntry::from_json((*last)->value);
    if (entry) {
        log->w_->next_seq = entry->seq + 1;
        log->w_->last_hash = entry->hash;
        return log;
    }
    // The newest record does not read: the chain goes on from the newest one that does, after
    // every stored number, and the damaged records stay for verify_chain to name.
    const auto last_key = store::from_be64((*last)->key);
    if (!last_key) return fail(entry.error().context("Failed to deserialize last audit entry during recovery"));
    uint64_t damaged = 0;
    std::optional<uint64_t> first_damaged;
    auto cursor = tree->iter(store::Range::all(), store::Order::Descending);
    for (;;) {
        auto next = cursor.next();
        if (!next) return fail(std::move(next.error()).context(context));
        if (!*next) break;
        if (auto e = AuditEntry::from_json((*next)->value)) {
            log->w_->last_hash = e->hash;
            break;
        }
        ++damaged;
        first_damaged = store::from_be64((*next)->key);
    }
    log->w_->next_seq = *last_key + 1;
    log::warn(kDamagedEnd, {{"path", dir},
                            {"damaged", damaged},
                            {"first_damaged_seq", first_damaged.value_or(*last_key)},
                            {"next_seq", *last_key + 1}});
    return log;
}

std::filesystem::path AuditLog::temp_dir_for(time::Timestamp now) {
    int64_t ns = time::unix_nanos(now);
    return paths::temp_dir() / ("halvorin-audit-" + std::to_string(ns < 0 ? 0 : ns));
}

Result<std::shared_ptr<AuditLog>> AuditLog::open_temp(Clock clock) {
    auto dir = temp_dir_for(read_clock(clock));
    return open(dir, std::move(clock));
}

namespace {

// "halvorin-audit-<digits>": a temporary log of open_temp.
std::optional<uint64_t> temp_log_stamp(const std::string& name) {
    constexpr std::string_view kPrefix = "halvorin-audit-";
    if (!name.starts_with(kPrefix) || name.size() == kPrefix.size() || name.size() > kPrefix.size() + 20)
        return std::nullopt;
    uint64_t v = 0;
    const char* first = name.data() + kPrefix.size();
    const char* last = name.data() + name.size();
    auto [end, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || end != last) return std::nullopt;
    return v;
}

// Every record of a temporary log, oldest first; an error when one does not read.
Result<std::vector<AuditEntry>> read_whole_log(const std::filesystem::path& dir) {
    auto db = store::Db::open(dir);
    if (!db) return fail(std::move(db.error()));
    auto tree = db->default_tree();
    if (!tree) return fail(std::move(tree.error()));
    std::vector<AuditEntry> out;
    auto cursor = tree->iter();
    for (;;) {
        auto next = cursor.next();
        if (!next) return fail(std::move(next.error()));
        if (!*next) return out;
        auto entry = AuditEntry::from_json((*next)->value);
        if (!entry) {
            const auto seq = store::from_be64((*next)->key);
            return fail(std::move(entry.error()).context("record " + std::to_string(seq.value_or(0))));
        }
        out.push_back(std::move(*entry));
    }
}

}  // namespace

uint64_t AuditLog::recover_temp_logs() {
    namespace fs = std::filesystem;
    std::vector<std::pair<uint64_t, fs::path>> found;
    std::error_code ec;
    for (auto it = fs::directory_iterator(paths::temp_dir(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        auto stamp = temp_log_stamp(it->path().filename().string());
        if (!stamp || it->path() == dir_) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        found.emplace_back(*stamp, it->path());
    }
    std::sort(found.begin(), found.end());
    uint64_t total = 0;
    for (const auto& [stamp, dir] : found) {
        // A log still open (another daemon's fallback) refuses the lock and is left alone.
        auto entries = read_whole_log(dir);
        if (!entries) {
            if (!store::already_open(entries.error()))
                log::warn(kNotRecovered, {{"path", dir}, {"err", entries.error()}});
            continue;
        }
        uint64_t recovered = 0;
        std::optional<Error> failed;
        for (auto& e : *entries) {
            Json payload = Json::object();
            if (e.payload.is_object())
                payload = std::move(e.payload);
            else if (!e.payload.is_null())
                payload["payload"] = std::move(e.payload);
            payload["recovered_from"] = dir.string();
            payload["recovered_seq"] = e.seq;
            payload["recovered_at"] = time::format_offset(e.timestamp);
            auto r = append(e.entry_type, std::move(payload));
            if (!r) {
                failed = std::move(r.error());
                break;
            }
            ++recovered;
        }
        total += recovered;
        if (failed) {
            log::warn(kNotRecovered, {{"path", dir}, {"recovered", recovered}, {"err", *failed}});
            continue;
        }
        fs::remove_all(dir, ec);
        log::info(kRecovered, {{"path", dir}, {"entries", recovered}});
    }
    return total;
}

Result<AuditEntry> AuditLog::make_entry(uint64_t seq, const std::string& prev_hash, AuditEntryType type,
                                        Json payload, const std::optional<std::string>& rendered, std::string& text,
                                        std::optional<time::Timestamp> at) const {
    AuditEntry entry;
    entry.seq = seq;
    entry.timestamp = at ? *at : read_clock(clock_);
    entry.entry_type = type;
    entry.prev_hash = prev_hash;
    try {
        std::string own_text;
        if (!rendered) {
            make_utf8(payload);
            own_text = render_compact(payload);
        }
        const std::string& payload_text = rendered ? *rendered : own_text;
        entry.hash = compute_hash(seq, time::format_offset(entry.timestamp), entry_type_name(type), payload_text,
                                  entry.prev_hash);
        if (!rendered) entry.payload = std::move(payload);
        text = entry_text(entry, payload_text);
    } catch (const std::exception& e) {
        return fail(Error(e.what()).context("Failed to serialize audit entry"));
    }
    return entry;
}

namespace {

// As make_utf8 makes a text before it is rendered.
void escape_valid_into(std::string& out, std::string_view t) {
    if (utf8_valid(t))
        json::escape_into(out, t);
    else
        json::escape_into(out, utf8_lossy(t));
}

}  // namespace

void TextPayload::member(std::string_view name) {
    if (text_.empty()) {
        text_.reserve(256);
        text_.push_back('{');
    } else {
        text_.push_back(',');
    }
    text_.push_back('"');
    escape_valid_into(text_, name);
    text_ += "\":";
}

TextPayload& TextPayload::add(std::string_view name, std::string_view value) {
    member(name);
    text_.push_back('"');
    escape_valid_into(text_, value);
    text_.push_back('"');
    return *this;
}

TextPayload& TextPayload::add_int(std::string_view name, int64_t value) {
    member(name);
    text_ += std::to_string(value);
    return *this;
}

TextPayload& TextPayload::add_uint(std::string_view name, uint64_t value) {
    member(name);
    text_ += std::to_string(value);
    return *this;
}

TextPayload& TextPayload::add_bool(std::string_view name, bool value) {
    member(name);
    text_ += value ? "true" : "false";
    return *this;
}

std::string TextPayload::text() const { return text_.empty() ? "{}" : text_ + "}"; }

std::string TextPayload::finished() && {
    if (text_.empty()) return "{}";
    text_.push_back('}');
    return std::move(text_);
}

Result<AuditEntry> AuditLog::append_asked(AuditEntryType type, Json payload, std::optional<std::string> rendered) {
    std::optional<Result<AuditEntry>> outcome;
    std::unique_lock lock(w_->mu);
    // Entries asked for before this one take the numbers before it.
    const uint64_t ticket = w_->ask(*this, {type, std::move(payload), std::move(rendered), &outcome});
    w_->wait_finished(lock, *this, ticket);
    if (!outcome) return fail(kWriteFailed);
    return std::move(*outcome);
}

Result<AuditEntry> AuditLog::append(AuditEntryType type, Json payload) {
    return append_asked(type, std::move(payload), std::nullopt);
}

AuditLog::Recorded AuditLog::append_or_hold(AuditEntryType type, Json payload) {
    std::optional<Result<AuditEntry>> outcome;
    Recording recording = Recording::Refused;
    std::unique_lock lock(w_->mu);
    const uint64_t ticket = w_->ask(*this, {type, std::move(payload), std::nullopt, &outcome, &recording});
    w_->wait_finished(lock, *this, ticket);
    Recorded r;
    r.recording = recording;
    if (!outcome)
        r.err = Error(kWriteFailed);
    else if (!*outcome)
        r.err = std::move(outcome->error());
    else
        r.recording = Recording::Stored;
    return r;
}

size_t AuditLog::held_entries() const {
    std::lock_guard lock(w_->mu);
    return w_->on_hold.size() + w_->held_in_commit;
}

uint64_t AuditLog::held_dropped() const {
    std::lock_guard lock(w_->mu);
    return w_->held_dropped;
}

void AuditLog::try_append(AuditEntryType type, Json payload) {
    auto r = append(type, std::move(payload));
    if (!r) w_->write_failures.failed(r.error());
}

void AuditLog::try_append(AuditEntryType type, TextPayload payload) {
    auto r = append_asked(type, Json(), std::move(payload).finished());
    if (!r) w_->write_failures.failed(r.error());
}

void AuditLog::defer_asked(AuditEntryType type, Json payload, std::optional<std::string> rendered) {
    std::unique_lock lock(w_->mu);
    if (w_->no_thread) {
        if (w_->queued.size() >= kMaxDeferred) w_->wait_finished(lock, *this, w_->asked);
    } else {
        w_->done.wait(lock, [&] { return w_->queued.size() + w_->in_flight < kMaxDeferred; });
    }
    w_->ask(*this, {type, std::move(payload), std::move(rendered), nullptr});
}

void AuditLog::defer(AuditEntryType type, Json payload) { defer_asked(type, std::move(payload), std::nullopt); }

void AuditLog::defer(AuditEntryType type, TextPayload payload) {
    defer_asked(type, Json(), std::move(payload).finished());
}

void AuditLog::commit_deferred() noexcept {
    std::unique_lock lock(w_->mu);
    w_->wait_finished(lock, *this, w_->asked);
}

uint64_t AuditLog::commits() const noexcept { return w_->commits.load(std::memory_order_relaxed); }

void AuditLog::hurry() noexcept {
    std::lock_guard lock(w_->mu);
    w_->hurry(w_->asked);
}

bool AuditLog::all_stored() const noexcept {
    std::lock_guard lock(w_->mu);
    return w_->finished == w_->asked;
}

AuditLog::~AuditLog() {
    {
        std::unique_lock lock(w_->mu);
        w_->wait_finished(lock, *this, w_->asked);
        w_->closing = true;
        w_->wake.notify_one();
    }
    if (w_->thread.joinable()) w_->thread.join();
}

ChainVerdict AuditLog::verify_chain() const {
    std::string expected;
    uint64_t expected_seq = 0;
    LinkReader reader;
    ChainHasher hasher;
    std::string rendered;
    auto cursor = tree_.iter();
    for (;;) {
        auto next = cursor.next();
        if (!next) return {false, std::nullopt};
        if (!*next) return {true, std::nullopt};
        const StoredLink* link = reader.read((*next)->value);
        if (!link) {
            // A record that does not read is named by its key (or the first number missing
            // before it).
            const auto key_seq = store::from_be64((*next)->key);
            return {false, key_seq ? std::min(*key_seq, expected_seq) : expected_seq};
        }
        // Entries are numbered from 0 without a gap, so the number comes first: a removed entry
        // is named itself, not by the broken link of the entry after it.
        if (link->seq != expected_seq) return {false, std::min(link->seq, expected_seq)};
        if (link->prev_hash != expected) return {false, link->seq};
        // An entry that append wrote holds its payload exactly as rendered; any other text is
        // hashed the way it renders once read.
        std::string_view payload = link->payload.text;
        if (!link->payload.canonical) {
            auto value = json::parse(payload);
            if (!value) return {false, link->seq};
            rendered = render_compact(*value);
            payload = rendered;
        }
        if (!hasher.matches(link->seq, time::format_offset(link->timestamp), entry_type_name(link->entry_type),
                            payload, link->prev_hash, link->hash))
            return {false, link->seq};
        expected.assign(link->hash);
        ++expected_seq;
    }
}

std::vector<AuditEntry> AuditLog::recent_entries(uint64_t limit) const {
    std::vector<AuditEntry> out;
    auto cursor = tree_.iter(store::Range::all(), store::Order::Descending, limit);
    for (;;) {
        auto next = cursor.next();
        if (!next || !*next) return out;
        auto entry = AuditEntry::from_json((*next)->value);
        if (entry) out.push_back(std::move(*entry));
    }
}

uint64_t AuditLog::recent_entry_count(uint64_t limit) const {
    uint64_t count = 0;
    LinkReader reader;
    auto cursor = tree_.iter(store::Range::all(), store::Order::Descending, limit);
    for (;;) {
        auto next = cursor.next();
        if (!next || !*next) return count;
        if (reader.read((*next)->value)) ++count;
    }
}

Result<std::optional<StoredRecord>> RecordCursor::next() {
    auto next = cursor_.next();
    if (!next) return fail(std::move(next.error()));
    if (!*next) return std::optional<StoredRecord>();
    StoredRecord rec;
    rec.seq = store::from_be64((*next)->key).value_or(0);
    if (auto entry = AuditEntry::from_json((*next)->value)) rec.entry = std::move(*entry);
    return rec;
}

RecordCursor AuditLog::records(uint64_t limit, std::optional<uint64_t> newest_seq) const {
    auto range = newest_seq ? store::Range{std::nullopt, store::Bound{store::be64(*newest_seq), true}}
                            : store::Range::all();
    return RecordCursor(tree_.iter(std::move(range), store::Order::Descending, limit));
}

Result<void> AuditLog::check_readable() const {
    auto last = tree_.last();
    if (!last) return fail(std::move(last.error()));
    return {};
}

time::Timestamp AuditLog::now() const { return read_clock(clock_); }

uint64_t export_record_limit(uint64_t limit) { return std::max(limit, kExportMinimum); }

std::string export_head(time::Timestamp exported_at, bool chain_valid, uint64_t entry_count) {
    std::string s = "{\"exported_at\":\"";
    s += time::format_offset(exported_at);
    s += "\",\"chain_valid\":";
    s += chain_valid ? "true" : "false";
    s += ",\"entry_count\":";
    s += std::to_string(entry_count);
    s += ",\"entries\":[";
    return s;
}

std::string_view export_tail() {
    return "],\"export_version\":\"1.0\",\"product\":\"Halvorin Security\",\"compliance_note\":\"This audit log is "
           "SHA-256 hash-chained. Verify integrity with GET /api/v1/audit/verify.\"}";
}

std::string AuditLog::export_document(uint64_t limit) const {
    auto entries = recent_entries(export_record_limit(limit));
    ChainVerdict verdict = verify_chain();
    std::string s = export_head(read_clock(clock_), verdict.valid, entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i) s += ',';
        s += entries[i].to_json();
    }
    s += export_tail();
    return s;
}

}  // namespace hv::audit
