#pragma once
// An embedded, ordered key-value store with named trees, kept in one SQLite database per
// store directory ("store.sqlite3", WAL mode).
//
// Keys and values are byte strings; keys sort as unsigned bytes (memcmp, then length), so
// big-endian integers sort numerically. A tree exists from `open_tree` until `drop_tree`,
// also while it is empty.
//
// Threads: one `Db` (and every `Tree` made from it) may be used from any number of threads.
// Writes go through one writer connection under a mutex; reads go through a small pool of
// reader connections, so reads run in parallel with each other and with a write. A read
// sees every write that returned before it started. Iteration fetches rows in chunks and
// holds no lock between chunks: it sees each key as stored at the moment its chunk is read.
//
// Read-modify-write: `Tree::update` or `Db::transaction` run in one BEGIN IMMEDIATE
// transaction. Inside a transaction use only the `Txn`'s methods; a write through a `Tree`
// from the thread that runs the transaction is refused with an error rather than deadlocking,
// and a read through a `Tree` there does not see the transaction's uncommitted changes.
//
// The directory is locked (flock on "store.lock") while a `Db` is open: a second opener, in
// this or another process, gets an error that already_open() tells from every other.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace hv::store {

enum class Sync { Normal, Full };

struct Options {
    Sync sync = Sync::Normal;
    // Create the directory with ensure_private_dir (0700; refused when it is a symbolic link
    // or belongs to another user). Turned on by itself for a directory directly inside the
    // shared temporary directory.
    bool private_dir = false;
    // How long a write waits for a lock held by another connection.
    int busy_timeout_ms = 5000;
    // Reader connections at most.
    int readers = 4;
    // Page size of a new database (ignored for an existing one). Keys and values are kept in
    // one b-tree; a record longer than about a quarter of a page spills into overflow pages,
    // so the default suits records of up to about 4 KiB.
    int page_size = 16384;
    // Page cache of the writer connection, in KiB (an upper bound; pages are taken as needed). It
    // must hold every page one transaction changes: a group commit of 1,000 entries spread over
    // hundreds of trees (the timeline's pid trees) touches a leaf of each, and a smaller cache
    // spills dirty pages into the WAL in the middle of the transaction and reads them back.
    int writer_cache_kib = 16384;
    // The WAL is copied back into the database (a checkpoint, with its two fsyncs) once it holds
    // about this many bytes of pages, and a WAL that grew past it is cut back to it once copied,
    // so that each store's WAL keeps about this much of the disk however much is written. Each
    // checkpoint rewrites every page changed since the last, so a longer interval writes a page
    // that many commits touch once instead of many times.
    int64_t wal_checkpoint_bytes = 8ll * 1024 * 1024;
    // Checkpoints are made by a thread of the store's own, on a connection of its own, so that
    // no commit waits for one; a commit makes one itself only once the WAL holds twice the
    // interval (a checkpointer that cannot keep up).
    bool checkpoint_in_background = false;
};

struct Entry {
    std::string key;
    std::string value;
    bool operator==(const Entry&) const = default;
};

struct Bound {
    std::string key;
    bool inclusive = true;
};

// A key range; a missing bound is open.
struct Range {
    std::optional<Bound> lower;
    std::optional<Bound> upper;

    static Range all() { return {}; }
    // Keys that start with `p`.
    static Range prefix(std::string_view p);
    // lo <= key < hi
    static Range half_open(std::string_view lo, std::string_view hi) {
        return {Bound{std::string(lo), true}, Bound{std::string(hi), false}};
    }
    // lo <= key <= hi
    static Range closed(std::string_view lo, std::string_view hi) {
        return {Bound{std::string(lo), true}, Bound{std::string(hi), true}};
    }
    static Range at_least(std::string_view lo) { return {Bound{std::string(lo), true}, std::nullopt}; }
    static Range below(std::string_view hi) { return {std::nullopt, Bound{std::string(hi), false}}; }
};

enum class Order { Ascending, Descending };

// True for the error of Db::open (however wrapped) when another opener holds the directory.
bool already_open(const Error& err);

// 8-byte big-endian encoding of an unsigned integer, and back (nullopt unless 8 bytes).
std::string be64(uint64_t v);
std::optional<uint64_t> from_be64(std::string_view b);

struct Shared;
class Tree;
class Txn;
class Batch;

class Db {
public:
    // Creates the directory (and its parents) when missing, then opens or creates the database.
    static Result<Db> open(const std::filesystem::path& dir, Options options = {});
    // A store in a new private directory under the temporary directory ("halvorin-store-XXXXXX",
    // 0700); the directory and everything in it are removed when the last handle closes.
    static Result<Db> open_temp(Options options = {});

    // Opens a tree, creating it when missing.
    Result<Tree> open_tree(std::string_view name) const;
    // The tree the audit log and other single-tree stores use.
    Result<Tree> default_tree() const;
    // Every tree, in name order, read without waiting for writers (open_tree takes the writer).
    Result<std::vector<Tree>> trees() const;
    // Names of every tree, in byte order.
    Result<std::vector<std::string>> tree_names() const;
    // Drops a tree and all its entries; false when there was no such tree. Handles to a dropped
    // tree fail on write and read nothing.
    Result<bool> drop_tree(std::string_view name) const;
    // Drops a tree only when it holds no entry, tested and dropped in one statement, so that an
    // insert that lands first keeps the tree. False when the tree is missing or not empty.
    Result<bool> drop_tree_if_empty(std::string_view name) const;

    // Applies every operation of the batch in one transaction, or none.
    Result<void> apply(const Batch& batch) const;

    // Runs `fn(Txn&)` in one BEGIN IMMEDIATE transaction; commits when it returns a value,
    // rolls back when it returns an error (which is passed on) or throws.
    template <class F>
    auto transaction(F&& fn) const -> std::invoke_result_t<F&, Txn&>;

    // Bytes in use: (page_count - freelist_count) * page_size.
    Result<uint64_t> size_on_disk() const;
    // Returns free pages to the file system (incremental vacuum) and checkpoints the WAL.
    Result<void> vacuum() const;

    const std::filesystem::path& dir() const;
    const std::filesystem::path& file() const;

private:
    friend class Tree;
    friend class Txn;
    explicit Db(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Result<void> run_transaction(const std::function<Result<void>(Txn&)>& fn) const;
    std::shared_ptr<Shared> s_;
};

// Forward or reverse iteration over a range, fetched in chunks.
class Cursor {
public:
    // The next entry, nullopt at the end.
    Result<std::optional<Entry>> next();

private:
    friend class Tree;
    Cursor(std::shared_ptr<Shared> s, int64_t tree, Range range, Order order, std::optional<uint64_t> limit);
    Result<void> fill();
    // The size of the next chunk when it grows from one entry (0: always the usual chunk), and
    // the size it stops growing at.
    uint64_t growing_ = 0;
    uint64_t growing_max_ = 0;
    uint64_t growing_bytes_ = 0;
    std::shared_ptr<Shared> s_;
    int64_t tree_;
    Range range_;
    Order order_;
    std::optional<uint64_t> remaining_;
    std::vector<Entry> buf_;
    size_t pos_ = 0;
    bool exhausted_ = false;
};

class Tree {
public:
    const std::string& name() const { return name_; }

    Result<std::optional<std::string>> get(std::string_view key) const;
    Result<bool> contains(std::string_view key) const;
    // Inserts or replaces.
    Result<void> insert(std::string_view key, std::string_view value) const;
    // True when the key was there.
    Result<bool> remove(std::string_view key) const;
    // Read-modify-write of one key in one BEGIN IMMEDIATE transaction: `fn` gets the current
    // value (nullopt when absent) and returns the new one (nullopt removes the key).
    // Returns the new value.
    Result<std::optional<std::string>> update(
        std::string_view key,
        const std::function<std::optional<std::string>(std::optional<std::string_view>)>& fn) const;

    Result<std::optional<Entry>> first() const;
    Result<std::optional<Entry>> last() const;
    Result<uint64_t> len() const;
    Result<bool> is_empty() const;

    Cursor iter(Range range = Range::all(), Order order = Order::Ascending,
                std::optional<uint64_t> limit = std::nullopt) const;
    // Like iter, but the first chunk is one entry and each further one twice the last, up to
    // `max_chunk` (at most the usual size); a chunk whose keys and values reach `max_bytes` makes
    // the next one half as long instead. For merges over many trees, where most cursors are read
    // only a little and all of them together must stay small.
    Cursor iter_growing(Range range, Order order, uint64_t max_chunk = UINT64_MAX,
                        uint64_t max_bytes = UINT64_MAX) const;
    Cursor scan_prefix(std::string_view prefix, Order order = Order::Ascending) const {
        return iter(Range::prefix(prefix), order);
    }
    // Reads the entries of a range into memory (at most `limit`).
    Result<std::vector<Entry>> collect(Range range = Range::all(), Order order = Order::Ascending,
                                       std::optional<uint64_t> limit = std::nullopt) const;
    // Calls `fn(key, value)` for each entry until it returns false. No lock is held during `fn`.
    Result<void> for_each(const Range& range, Order order,
                          const std::function<bool(std::string_view, std::string_view)>& fn) const;

    // Removes every key of the range in one statement; returns how many were removed.
    Result<uint64_t> remove_range(const Range& range) const;
    Result<void> clear() const;

private:
    friend class Db;
    friend class Txn;
    friend class Batch;
    Tree(std::shared_ptr<Shared> s, int64_t id, std::string name) : s_(std::move(s)), id_(id), name_(std::move(name)) {}
    std::shared_ptr<Shared> s_;
    int64_t id_;
    std::string name_;
};

// Operations inside a BEGIN IMMEDIATE transaction (see Db::transaction).
class Txn {
public:
    Result<std::optional<std::string>> get(const Tree& tree, std::string_view key);
    Result<bool> contains(const Tree& tree, std::string_view key);
    // The greatest key of the tree, this transaction's changes included; none when it is empty.
    Result<std::optional<std::string>> last_key(const Tree& tree);
    Result<void> insert(const Tree& tree, std::string_view key, std::string_view value);
    // Sets the value of an entry that is there; false, and nothing written, when it is not.
    // Cheaper than insert() for an entry known to be there, above all a large one.
    Result<bool> replace(const Tree& tree, std::string_view key, std::string_view value);
    Result<bool> remove(const Tree& tree, std::string_view key);
    // Opens a tree, creating it when missing; the creation is part of the transaction.
    Result<Tree> open_tree(std::string_view name);
    // Entries of the tree, this transaction's changes included.
    Result<uint64_t> len(const Tree& tree);

private:
    friend class Db;
    explicit Txn(std::shared_ptr<Shared> s) : owner_(std::move(s)), s_(owner_.get()) {}
    Result<void> check(const Tree& tree) const;
    std::shared_ptr<Shared> owner_;
    Shared* s_;
};

class Batch {
public:
    void insert(const Tree& tree, std::string key, std::string value);
    void remove(const Tree& tree, std::string key);
    size_t size() const { return ops_.size(); }
    bool empty() const { return ops_.empty(); }
    void clear() { ops_.clear(); }

private:
    friend class Db;
    struct Op {
        const Shared* owner;
        int64_t tree;
        std::string tree_name;
        std::string key;
        std::optional<std::string> value;  // nullopt: remove
    };
    std::vector<Op> ops_;
};

template <class F>
auto Db::transaction(F&& fn) const -> std::invoke_result_t<F&, Txn&> {
    using R = std::invoke_result_t<F&, Txn&>;
    std::optional<R> out;
    Result<void> r = run_transaction([&](Txn& t) -> Result<void> {
        out.emplace(fn(t));
        if (!out->has_value()) return std::unexpected(out->error());
        return {};
    });
    if (!r) {
        if (out && !out->has_value()) return std::move(*out);
        return R(std::unexpect, std::move(r.error()));
    }
    return std::move(*out);
}

}  // namespace hv::store
