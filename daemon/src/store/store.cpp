#include "store/store.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/paths.hpp"
#include "common/guarded.hpp"

namespace fs = std::filesystem;

namespace hv::store {

namespace {

constexpr const char* kDbFile = "store.sqlite3";
constexpr const char* kLockFile = "store.lock";
constexpr const char* kDefaultTree = "default";
constexpr size_t kChunk = 512;
// A cursor's chunk also ends once its keys and values reach this many bytes, so that a reader of
// large values (a streamed reply of big events) holds a few megabytes of them, not 512.
constexpr size_t kChunkBytes = size_t{2} << 20;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS trees("
    "id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS kv("
    "tree INTEGER NOT NULL REFERENCES trees(id) ON DELETE CASCADE, "
    "key BLOB NOT NULL, value BLOB NOT NULL, PRIMARY KEY(tree, key)) WITHOUT ROWID;";

enum Stmt : int {
    kGet,
    kPut,
    kDel,
    kCount,
    kClear,
    kTreeGet,
    kTreeAdd,
    kTreeList,
    kTreeDrop,
    kTreeDropEmpty,
    kBegin,
    kCommit,
    kRollback,
    kSize,
    kTreeListIds,
    kReplace,
    kLastKey,
    kFixed,
};

constexpr std::array<const char*, kFixed> kSql = {
    "SELECT value FROM kv WHERE tree=?1 AND key=?2",
    "INSERT INTO kv(tree, key, value) VALUES(?1, ?2, ?3) ON CONFLICT(tree, key) DO UPDATE SET value=excluded.value",
    "DELETE FROM kv WHERE tree=?1 AND key=?2",
    "SELECT count(*) FROM kv WHERE tree=?1",
    "DELETE FROM kv WHERE tree=?1",
    "SELECT id FROM trees WHERE name=?1",
    "INSERT INTO trees(name) VALUES(?1) ON CONFLICT(name) DO NOTHING",
    "SELECT name FROM trees ORDER BY name",
    "DELETE FROM trees WHERE name=?1",
    "DELETE FROM trees WHERE name=?1 AND NOT EXISTS(SELECT 1 FROM kv WHERE kv.tree=trees.id)",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT (SELECT page_count FROM pragma_page_count()) - (SELECT freelist_count FROM pragma_freelist_count()), "
    "(SELECT page_size FROM pragma_page_size())",
    "SELECT id, name FROM trees ORDER BY name",
    "UPDATE kv SET value=?3 WHERE tree=?1 AND key=?2",
    "SELECT key FROM kv WHERE tree=?1 ORDER BY key DESC LIMIT 1",
};

// Range statements: select or delete, ascending or descending, lower bound none/>=/>, upper
// bound none/<=/<.
constexpr int kRangeKinds = 2 * 2 * 3 * 3;

int bound_kind(const std::optional<Bound>& b) { return !b ? 0 : (b->inclusive ? 1 : 2); }

int range_index(bool del, Order order, const Range& r) {
    return kFixed + (del ? 18 : 0) + (order == Order::Descending ? 9 : 0) + bound_kind(r.lower) * 3 +
           bound_kind(r.upper);
}

std::string range_sql(int index) {
    int i = index - kFixed;
    bool del = i >= 18;
    i %= 18;
    bool desc = i >= 9;
    i %= 9;
    int lo = i / 3, hi = i % 3;
    std::string sql = del ? "DELETE FROM kv WHERE tree=?1" : "SELECT key, value FROM kv WHERE tree=?1";
    if (lo == 1) sql += " AND key>=?2";
    if (lo == 2) sql += " AND key>?2";
    if (hi == 1) sql += " AND key<=?3";
    if (hi == 2) sql += " AND key<?3";
    if (!del) sql += desc ? " ORDER BY key DESC LIMIT ?4" : " ORDER BY key ASC LIMIT ?4";
    return sql;
}

Error sql_error(sqlite3* db, std::string what) {
    Error e(db ? std::string(sqlite3_errmsg(db)) : std::string("out of memory"));
    return std::move(e).context(std::move(what));
}

std::string tree_what(std::string_view op, std::string_view tree) {
    std::string s(op);
    s += " in tree `";
    s += tree;
    s += "`";
    return s;
}

struct Conn {
    sqlite3* db = nullptr;
    std::array<sqlite3_stmt*, kFixed + kRangeKinds> stmts{};

    Conn() = default;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() {
        for (auto* s : stmts)
            if (s) sqlite3_finalize(s);
        if (db) sqlite3_close_v2(db);
    }

    Result<sqlite3_stmt*> stmt(int index) {
        if (stmts[index]) return stmts[index];
        std::string sql = index < kFixed ? std::string(kSql[index]) : range_sql(index);
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                                    nullptr);
        if (rc != SQLITE_OK) return fail(sql_error(db, "prepare statement"));
        stmts[index] = st;
        return st;
    }

    Result<void> exec(const char* sql, std::string what) {
        char* msg = nullptr;
        int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
        if (rc != SQLITE_OK) {
            std::string m = msg ? msg : sqlite3_errstr(rc);
            sqlite3_free(msg);
            return fail(Error(m).context(std::move(what)));
        }
        return {};
    }
};

// Resets a statement when the use ends, so that no read transaction stays open.
struct Use {
    sqlite3_stmt* st;
    ~Use() {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    }
};

void bind_blob(sqlite3_stmt* st, int i, std::string_view b) {
    // A null pointer would bind NULL; an empty key is a zero-length blob.
    sqlite3_bind_blob64(st, i, b.empty() ? "" : b.data(), b.size(), SQLITE_STATIC);
}

void bind_text(sqlite3_stmt* st, int i, std::string_view t) {
    sqlite3_bind_text64(st, i, t.empty() ? "" : t.data(), t.size(), SQLITE_STATIC, SQLITE_UTF8);
}

std::string column_bytes(sqlite3_stmt* st, int i) {
    const void* p = sqlite3_column_blob(st, i);
    int n = sqlite3_column_bytes(st, i);
    if (!p || n <= 0) return {};
    return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
}

// The checkpoint interval in WAL pages. The page size of an existing database is its own, so
// the interval follows what the file uses.
int64_t checkpoint_pages(sqlite3* db, const Options& opt) {
    sqlite3_stmt* st = nullptr;
    int64_t page = opt.page_size;
    if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        page = std::max<int64_t>(512, sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    return std::max<int64_t>(1, opt.wal_checkpoint_bytes / page);
}

Result<std::unique_ptr<Conn>> open_conn(const fs::path& file, const Options& opt, bool writer) {
    auto c = std::make_unique<Conn>();
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    if (writer) flags |= SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(file.c_str(), &c->db, flags, nullptr);
    if (rc != SQLITE_OK) return fail(sql_error(c->db, "open " + file.string()));
    sqlite3_extended_result_codes(c->db, 1);
    sqlite3_busy_timeout(c->db, opt.busy_timeout_ms);
    // SQLite opens a file it may not write read-only without a word: every write would fail later.
    if (writer && sqlite3_db_readonly(c->db, "main") == 1)
        return fail(Error::os(EACCES, "open " + file.string() + " for writing"));
    if (!writer) {
        if (auto r = c->exec("PRAGMA query_only=1", "configure reader " + file.string()); !r)
            return fail(r.error());
        return c;
    }
    // page_size and auto_vacuum only take effect before the first table is created.
    std::string page = "PRAGMA page_size=" + std::to_string(opt.page_size);
    if (auto r = c->exec(page.c_str(), "configure " + file.string()); !r) return fail(r.error());
    if (auto r = c->exec("PRAGMA auto_vacuum=INCREMENTAL", "configure " + file.string()); !r) return fail(r.error());
    {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(c->db, "PRAGMA journal_mode=WAL", -1, &st, nullptr) != SQLITE_OK)
            return fail(sql_error(c->db, "set WAL mode on " + file.string()));
        std::string mode;
        int src = sqlite3_step(st);
        if (src == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            mode = t ? reinterpret_cast<const char*>(t) : "";
        }
        sqlite3_finalize(st);
        if (src != SQLITE_ROW) return fail(sql_error(c->db, "set WAL mode on " + file.string()));
        if (mode != "wal") return fail("set WAL mode on " + file.string() + ": journal mode stays " + mode);
    }
    const char* sync = opt.sync == Sync::Full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL";
    if (auto r = c->exec(sync, "configure " + file.string()); !r) return fail(r.error());
    if (auto r = c->exec("PRAGMA foreign_keys=ON", "configure " + file.string()); !r) return fail(r.error());
    {
        std::string tuning = "PRAGMA cache_size=-" + std::to_string(std::max(1, opt.writer_cache_kib)) +
                             "; PRAGMA wal_autocheckpoint=" + std::to_string(checkpoint_pages(c->db, opt)) +
                             "; PRAGMA journal_size_limit=" + std::to_string(opt.wal_checkpoint_bytes);
        if (auto r = c->exec(tuning.c_str(), "configure " + file.string()); !r) return fail(r.error());
    }
    std::string schema = std::string("BEGIN IMMEDIATE;") + kSchema + "COMMIT;";
    if (auto r = c->exec(schema.c_str(), "create tables in " + file.string()); !r) {
        if (!sqlite3_get_autocommit(c->db)) sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, nullptr);
        return fail(r.error());
    }
    return c;
}

fs::path strip_trailing(const fs::path& p) {
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return fs::path(s);
}

fs::path resolved_parent(const fs::path& dir) {
    fs::path parent = strip_trailing(dir).parent_path();
    if (parent.empty()) parent = ".";
    std::error_code ec;
    fs::path c = fs::weakly_canonical(parent, ec);
    return ec ? strip_trailing(parent) : strip_trailing(c);
}

bool directly_in_temp(const fs::path& dir) {
    std::error_code ec;
    fs::path t = fs::weakly_canonical(paths::temp_dir(), ec);
    if (ec) t = paths::temp_dir();
    return resolved_parent(dir) == strip_trailing(t);
}

Result<void> make_dir(const fs::path& dir, bool private_dir) {
    if (private_dir) {
        auto r = paths::ensure_private_dir(dir);
        if (!r) return fail(r.error());
        return {};
    }
    std::error_code ec;
    fs::path parent = strip_trailing(dir).parent_path();
    if (!parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return fail(Error::os(ec.value(), "create " + parent.string()));
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::os(errno, "create " + dir.string()));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return fail(Error::os(errno, "stat " + dir.string()));
    if (!S_ISDIR(st.st_mode)) return fail(dir.string() + " is not a directory");
    return {};
}

}  // namespace

struct Shared {
    fs::path dir;
    fs::path file;
    Options opt;
    int lock_fd = -1;

    std::mutex wmu;
    std::atomic<std::thread::id> writer_owner{};
    std::unique_ptr<Conn> writer;

    std::mutex rmu;
    std::condition_variable rcv;
    std::vector<std::unique_ptr<Conn>> idle;
    int readers_open = 0;
    bool remove_on_close = false;

    // The background checkpointer (Options::checkpoint_in_background).
    struct Checkpointer {
        std::unique_ptr<Conn> conn;
        int due_pages = 0;  // WAL pages at which a checkpoint is asked for
        std::mutex mu;
        std::condition_variable cv;
        bool due = false;
        bool stop = false;
        std::thread thread;
    };
    std::unique_ptr<Checkpointer> ckpt;

    ~Shared() {
        if (ckpt && ckpt->thread.joinable()) {
            {
                std::lock_guard l(ckpt->mu);
                ckpt->stop = true;
            }
            ckpt->cv.notify_one();
            ckpt->thread.join();
        }
        if (ckpt && writer) sqlite3_wal_hook(writer->db, nullptr, nullptr);
        ckpt.reset();
        idle.clear();
        writer.reset();
        if (lock_fd >= 0) ::close(lock_fd);
        if (remove_on_close) {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    }
};

namespace {

// Exclusive use of the writer connection; refuses a second write from the thread that holds it.
class WriterGuard {
public:
    static Result<void> check(Shared& s) {
        if (s.writer_owner.load(std::memory_order_relaxed) == std::this_thread::get_id())
            return fail("store: write through a tree handle inside a transaction on the same thread; use the "
                        "transaction's methods");
        return {};
    }
    explicit WriterGuard(Shared& s) : s_(s), lock_(s.wmu) { s_.writer_owner.store(std::this_thread::get_id()); }
    ~WriterGuard() { s_.writer_owner.store(std::thread::id()); }
    WriterGuard(const WriterGuard&) = delete;
    WriterGuard& operator=(const WriterGuard&) = delete;

private:
    Shared& s_;
    std::unique_lock<std::mutex> lock_;
};

class ReaderLease {
public:
    ReaderLease(Shared& s, std::unique_ptr<Conn> c) : s_(&s), c_(std::move(c)) {}
    ReaderLease(ReaderLease&& o) noexcept : s_(o.s_), c_(std::move(o.c_)) {}
    ReaderLease& operator=(ReaderLease&&) = delete;
    ~ReaderLease() {
        if (!c_) return;
        {
            std::lock_guard l(s_->rmu);
            s_->idle.push_back(std::move(c_));
        }
        s_->rcv.notify_one();
    }
    Conn& conn() { return *c_; }

private:
    Shared* s_;
    std::unique_ptr<Conn> c_;
};

Result<ReaderLease> lease_reader(Shared& s) {
    {
        std::unique_lock l(s.rmu);
        s.rcv.wait(l, [&] { return !s.idle.empty() || s.readers_open < std::max(1, s.opt.readers); });
        if (!s.idle.empty()) {
            auto c = std::move(s.idle.back());
            s.idle.pop_back();
            return ReaderLease(s, std::move(c));
        }
        ++s.readers_open;
    }
    auto c = open_conn(s.file, s.opt, false);
    if (!c) {
        {
            std::lock_guard l(s.rmu);
            --s.readers_open;
        }
        s.rcv.notify_one();
        return fail(c.error());
    }
    return ReaderLease(s, std::move(*c));
}

Result<std::optional<std::string>> do_get(Conn& c, int64_t tree, std::string_view key, const std::string& name) {
    auto st = c.stmt(kGet);
    if (!st) return fail(st.error().context(tree_what("read", name)));
    Use u{*st};
    sqlite3_bind_int64(*st, 1, tree);
    bind_blob(*st, 2, key);
    int rc = sqlite3_step(*st);
    if (rc == SQLITE_ROW) return std::optional<std::string>(column_bytes(*st, 0));
    if (rc == SQLITE_DONE) return std::optional<std::string>();
    return fail(sql_error(c.db, tree_what("read", name)));
}

// Runs one of the statements that write (tree, key, value).
Result<void> write_kv(Conn& c, Stmt which, int64_t tree, std::string_view key, std::string_view value,
                      const std::string& name) {
    auto st = c.stmt(which);
    if (!st) return fail(st.error().context(tree_what("insert", name)));
    Use u{*st};
    sqlite3_bind_int64(*st, 1, tree);
    bind_blob(*st, 2, key);
    bind_blob(*st, 3, value);
    if (sqlite3_step(*st) != SQLITE_DONE) return fail(sql_error(c.db, tree_what("insert", name)));
    return {};
}

Result<void> do_put(Conn& c, int64_t tree, std::string_view key, std::string_view value, const std::string& name) {
    return write_kv(c, kPut, tree, key, value, name);
}

// An UPDATE finds the row once; the upsert's conflict path looks it up again, and every lookup
// that meets a row spilling onto overflow pages reads the whole row to compare its key.
Result<bool> do_replace(Conn& c, int64_t tree, std::string_view key, std::string_view value, const std::string& name) {
    if (auto r = write_kv(c, kReplace, tree, key, value, name); !r) return fail(std::move(r.error()));
    return sqlite3_changes64(c.db) > 0;
}

Result<bool> do_del(Conn& c, int64_t tree, std::string_view key, const std::string& name) {
    auto st = c.stmt(kDel);
    if (!st) return fail(st.error().context(tree_what("remove", name)));
    Use u{*st};
    sqlite3_bind_int64(*st, 1, tree);
    bind_blob(*st, 2, key);
    if (sqlite3_step(*st) != SQLITE_DONE) return fail(sql_error(c.db, tree_what("remove", name)));
    return sqlite3_changes64(c.db) > 0;
}

void bind_range(sqlite3_stmt* st, int64_t tree, const Range& r) {
    sqlite3_bind_int64(st, 1, tree);
    if (r.lower) bind_blob(st, 2, r.lower->key);
    if (r.upper) bind_blob(st, 3, r.upper->key);
}

// At most `limit` entries, ending early (with `full` set) once they hold `max_bytes`.
Result<void> do_scan(Conn& c, int64_t tree, const Range& r, Order order, uint64_t limit, std::vector<Entry>& out,
                     size_t max_bytes = SIZE_MAX, bool* full = nullptr) {
    auto st = c.stmt(range_index(false, order, r));
    if (!st) return fail(st.error());
    Use u{*st};
    bind_range(*st, tree, r);
    sqlite3_bind_int64(*st, 4, static_cast<int64_t>(std::min<uint64_t>(limit, INT64_MAX)));
    size_t bytes = 0;
    for (;;) {
        int rc = sqlite3_step(*st);
        if (rc == SQLITE_DONE) return {};
        if (rc != SQLITE_ROW) return fail(sql_error(c.db, "scan"));
        out.push_back(Entry{column_bytes(*st, 0), column_bytes(*st, 1)});
        bytes += out.back().key.size() + out.back().value.size();
        if (bytes >= max_bytes && out.size() < limit) {
            if (full) *full = true;
            return {};
        }
    }
}

// Runs a statement that yields no rows.
Result<void> step_done(Conn& c, int index, std::string what) {
    auto st = c.stmt(index);
    if (!st) return fail(st.error().context(what));
    Use u{*st};
    if (sqlite3_step(*st) != SQLITE_DONE) return fail(sql_error(c.db, std::move(what)));
    return {};
}

Result<uint64_t> do_count(Conn& c, int64_t tree, const std::string& name) {
    auto st = c.stmt(kCount);
    if (!st) return fail(st.error().context(tree_what("count", name)));
    Use u{*st};
    sqlite3_bind_int64(*st, 1, tree);
    if (sqlite3_step(*st) != SQLITE_ROW) return fail(sql_error(c.db, tree_what("count", name)));
    return static_cast<uint64_t>(sqlite3_column_int64(*st, 0));
}

// Looks a tree up on the writer connection (held by the caller), creating it when missing;
// returns its id.
Result<int64_t> open_tree_on(Conn& c, const std::string& n) {
    std::string what = "open tree `" + n + "`";
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto st = c.stmt(kTreeGet);
        if (!st) return fail(st.error().context(what));
        {
            Use u{*st};
            bind_text(*st, 1, n);
            int rc = sqlite3_step(*st);
            if (rc == SQLITE_ROW) return sqlite3_column_int64(*st, 0);
            if (rc != SQLITE_DONE) return fail(sql_error(c.db, what));
        }
        auto add = c.stmt(kTreeAdd);
        if (!add) return fail(add.error().context(what));
        Use u{*add};
        bind_text(*add, 1, n);
        if (sqlite3_step(*add) != SQLITE_DONE) return fail(sql_error(c.db, what));
    }
    return fail(what + ": the tree vanished while it was created");
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string be64(uint64_t v) {
    std::string s(8, '\0');
    for (int i = 7; i >= 0; --i) {
        s[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
        v >>= 8;
    }
    return s;
}

std::optional<uint64_t> from_be64(std::string_view b) {
    if (b.size() != 8) return std::nullopt;
    uint64_t v = 0;
    for (char ch : b) v = (v << 8) | static_cast<unsigned char>(ch);
    return v;
}

Range Range::prefix(std::string_view p) {
    Range r;
    if (p.empty()) return r;
    r.lower = Bound{std::string(p), true};
    std::string next(p);
    while (!next.empty() && static_cast<unsigned char>(next.back()) == 0xff) next.pop_back();
    if (!next.empty()) {
        next.back() = static_cast<char>(static_cast<unsigned char>(next.back()) + 1);
        r.upper = Bound{std::move(next), false};
    }
    return r;
}

namespace {

// Called after each commit of the writer connection with the pages the WAL now holds.
int on_wal_commit(void* arg, sqlite3* db, const char* name, int pages) {
    auto& k = *static_cast<Shared::Checkpointer*>(arg);
    if (pages >= 2 * k.due_pages) {
        // The checkpointer has fallen far behind: this commit makes one, as autocheckpoint would.
        (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return SQLITE_OK;
    }
    if (pages >= k.due_pages) {
        {
            std::lock_guard l(k.mu);
            k.due = true;
        }
        k.cv.notify_one();
    }
    return SQLITE_OK;
}

void run_checkpointer(Shared::Checkpointer& k) {
    pthread_setname_np(pthread_self(), "halvorin-ckpt");
    std::unique_lock l(k.mu);
    for (;;) {
        k.cv.wait(l, [&] { return k.stop || k.due; });
        if (k.stop) return;
        k.due = false;
        l.unlock();
        // Passive: copies what no reader still needs and never waits for a lock.
        (void)sqlite3_wal_checkpoint_v2(k.conn->db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        l.lock();
    }
}

// Hands the writer's checkpoints to a thread of their own; when the thread or its connection
// cannot be had, the writer keeps making them itself.
void start_checkpointer(Shared& s) {
    auto k = std::make_unique<Shared::Checkpointer>();
    auto conn = open_conn(s.file, s.opt, false);
    if (!conn) return;
    k->conn = std::move(*conn);
    k->due_pages = static_cast<int>(std::min<int64_t>(checkpoint_pages(s.writer->db, s.opt), INT_MAX / 8));
    try {
        k->thread = std::thread([p = k.get()] { run_guarded("store checkpointer", [p] { run_checkpointer(*p); }); });
    } catch (const std::system_error&) {
        return;
    }
    // Replaces the connection's own autocheckpoint.
    sqlite3_wal_hook(s.writer->db, on_wal_commit, k.get());
    s.ckpt = std::move(k);
}

}  // namespace

bool already_open(const Error& err) { return err.os_code() == EWOULDBLOCK; }

Result<Db> Db::open(const fs::path& dir, Options options) {
    bool private_dir = options.private_dir || directly_in_temp(dir);
    if (auto r = make_dir(dir, private_dir); !r) return fail(r.error());

    auto s = std::make_shared<Shared>();
    s->dir = dir;
    s->file = dir / kDbFile;
    s->opt = options;

    fs::path lock = dir / kLockFile;
    s->lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (s->lock_fd < 0) return fail(Error::os(errno, "open " + lock.string()));
    if (::flock(s->lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return fail(Error::os(EWOULDBLOCK, "store at " + dir.string() + " is already open"));
        return fail(Error::os(errno, "lock " + lock.string()));
    }

    auto w = open_conn(s->file, s->opt, true);
    if (!w) return fail(w.error());
    s->writer = std::move(*w);
    if (options.checkpoint_in_background) start_checkpointer(*s);
    return Db(std::move(s));
}

Result<Db> Db::open_temp(Options options) {
    std::string tmpl = (paths::temp_dir() / "halvorin-store-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return fail(Error::os(errno, "create temporary store directory in " + paths::temp_dir().string()));
    fs::path dir(tmpl);
    options.private_dir = true;
    auto db = open(dir, options);
    if (!db) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        return db;
    }
    db->s_->remove_on_close = true;
    return db;
}

const fs::path& Db::dir() const { return s_->dir; }
const fs::path& Db::file() const { return s_->file; }

Result<Tree> Db::open_tree(std::string_view name) const {
    if (auto r = WriterGuard::check(*s_); !r) return fail(r.error());
    WriterGuard g(*s_);
    std::string n(name);
    auto id = open_tree_on(*s_->writer, n);
    if (!id) return fail(id.error());
    return Tree(s_, *id, std::move(n));
}

Result<Tree> Db::default_tree() const { return open_tree(kDefaultTree); }

Result<std::vector<Tree>> Db::trees() const {
    auto lease = lease_reader(*s_);
    if (!lease) return fail(lease.error().context("list trees"));
    Conn& c = lease->conn();
    auto st = c.stmt(kTreeListIds);
    if (!st) return fail(st.error().context("list trees"));
    Use u{*st};
    std::vector<Tree> out;
    for (;;) {
        int rc = sqlite3_step(*st);
        if (rc == SQLITE_DONE) return out;
        if (rc != SQLITE_ROW) return fail(sql_error(c.db, "list trees"));
        out.push_back(Tree(s_, sqlite3_column_int64(*st, 0), column_bytes(*st, 1)));
    }
}

Result<std::vector<std::string>> Db::tree_names() const {
    auto lease = lease_reader(*s_);
    if (!lease) return fail(lease.error().context("list trees"));
    Conn& c = lease->conn();
    auto st = c.stmt(kTreeList);
    if (!st) return fail(st.error().context("list trees"));
    Use u{*st};
    std::vector<std::string> out;
    for (;;) {
        int rc = sqlite3_step(*st);
        if (rc == SQLITE_DONE) return out;
        if (rc != SQLITE_ROW) return fail(sql_error(c.db, "list trees"));
        out.push_back(column_bytes(*st, 0));
    }
}

Result<bool> Db::drop_tree(std::string_view name) const {
    std::string n(name);
    if (auto r = WriterGuard::check(*s_); !r) return fail(r.error());
    WriterGuard g(*s_);
    Conn& c = *s_->writer;
    std::string what = "drop tree `" + n + "`";
    auto st = c.stmt(kTreeDrop);
    if (!st) return fail(st.error().context(what));
    Use u{*st};
    bind_text(*st, 1, n);
    if (sqlite3_step(*st) != SQLITE_DONE) return fail(sql_error(c.db, what));
    return sqlite3_changes64(c.db) > 0;
}

Result<bool> Db::drop_tree_if_empty(std::string_view name) const {
    std::string n(name);
    if (auto r = WriterGuard::check(*s_); !r) return fail(r.error());
    WriterGuard g(*s_);
    Conn& c = *s_->writer;
    std::string what = "drop empty tree `" + n + "`";
    auto st = c.stmt(kTreeDropEmpty);
    if (!st) return fail(st.error().context(what));
    Use u{*st};
    bind_text(*st, 1, n);
    if (sqlite3_step(*st) != SQLITE_DONE) return fail(sql_error(c.db, what));
    return sqlite3_changes64(c.db) > 0;
}

Result<void> Db::run_transaction(const std::function<Result<void>(Txn&)>& fn) const {
    if (auto r = WriterGuard::check(*s_); !r) return fail(r.error());
    WriterGuard g(*s_);
    Conn& c = *s_->writer;
    if (auto r = step_done(c, kBegin, "begin transaction"); !r) return r;

    struct Rollback {
        Conn& c;
        bool armed = true;
        ~Rollback() {
            if (armed && !sqlite3_get_autocommit(c.db)) (void)step_done(c, kRollback, "roll back");
        }
    } rollback{c};

    Txn t(s_);
    Result<void> r = fn(t);
    if (!r) return r;
    if (auto cr = step_done(c, kCommit, "commit transaction"); !cr) return cr;
    rollback.armed = false;
    return {};
}

Result<void> Db::apply(const Batch& batch) const {
    for (const auto& op : batch.ops_)
        if (op.owner != s_.get()) return fail("apply batch: tree `" + op.tree_name + "` belongs to another store");
    return run_transaction([&](Txn&) -> Result<void> {
        Conn& c = *s_->writer;
        for (const auto& op : batch.ops_) {
            Result<void> r;
            if (op.value) {
                r = do_put(c, op.tree, op.key, *op.value, op.tree_name);
            } else {
                auto d = do_del(c, op.tree, op.key, op.tree_name);
                if (!d) r = fail(d.error());
            }
            if (!r) return fail(r.error().context("apply batch"));
        }
        return {};
    });
}

Result<uint64_t> Db::size_on_disk() const {
    auto lease = lease_reader(*s_);
    if (!lease) return fail(lease.error().context("measure store size"));
    Conn& c = lease->conn();
    auto st = c.stmt(kSize);
    if (!st) return fail(st.error().context("measure store size"));
    Use u{*st};
    if (sqlite3_step(*st) != SQLITE_ROW) return fail(sql_error(c.db, "measure store size"));
    int64_t pages = sqlite3_column_int64(*st, 0);
    int64_t page_size = sqlite3_column_int64(*st, 1);
    if (pages < 0 || page_size < 0) return uint64_t{0};
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

Result<void> Db::vacuum() const {
    if (auto r = WriterGuard::check(*s_); !r) return fail(r.error());
    WriterGuard g(*s_);
    Conn& c = *s_->writer;
    if (auto r = c.exec("PRAGMA incremental_vacuum", "incremental vacuum"); !r) return r;
    return c.exec("PRAGMA wal_checkpoint(TRUNCATE)", "checkpoint");
}

// ---------------------------------------------------------------------------------------------

Cursor::Cursor(std::shared_ptr<Shared> s, int64_t tree, Range range, Order order, std::optional<uint64_t> limit)
    : s_(std::move(s)), tree_(tree), range_(std::move(range)), order_(order), remaining_(limit) {}

Result<void> Cursor::fill() {
    buf_.clear();
    pos_ = 0;
    uint64_t want = kChunk;
    if (growing_ != 0) want = growing_;
    if (remaining_) want = std::min<uint64_t>(want, *remaining_);
    if (want == 0) {
        exhausted_ = true;
        return {};
    }
    auto lease = lease_reader(*s_);
    if (!lease) return fail(lease.error().context("iterate"));
    bool full = false;
    if (auto r = do_scan(lease->conn(), tree_, range_, order_, want, buf_, kChunkBytes, &full); !r) {
        exhausted_ = true;
        return fail(r.error().context("iterate"));
    }
    if (buf_.size() < want && !full) exhausted_ = true;
    if (remaining_) *remaining_ -= buf_.size();
    if (growing_ != 0) {
        uint64_t bytes = 0;
        for (const auto& e : buf_) bytes += e.key.size() + e.value.size();
        growing_ = bytes >= growing_bytes_ ? std::max<uint64_t>(1, want / 2) : std::min(want * 2, growing_max_);
    }
    if (!buf_.empty()) {
        // The next chunk starts after the last key read.
        if (order_ == Order::Ascending)
            range_.lower = Bound{buf_.back().key, false};
        else
            range_.upper = Bound{buf_.back().key, false};
    }
    return {};
}

Result<std::optional<Entry>> Cursor::next() {
    if (pos_ >= buf_.size()) {
        if (exhausted_) return std::optional<Entry>();
        if (auto r = fill(); !r) return fail(r.error());
        if (buf_.empty()) return std::optional<Entry>();
    }
    return std::optional<Entry>(std::move(buf_[pos_++]));
}

// ---------------------------------------------------------------------------------------------

Result<std::optional<std::string>> Tree::get(std::string_view key) const {
    auto lease = lease_reader(*s_);
    if (!lease) return fail(lease.error().context(tree_what("read", name_)));
    return do_get(lease->conn(), id_, key, name_);
}

Result<bool> Tree::contains(std::string_view key) const {
    auto v = get(key);
    if (!v) return fail(v.error());
    return v->has_value();
}

Result<void> Tree::insert(std::string_view key, std::string_view value) const {
    if (auto r = WriterGuard::check(*s_); !r) return r;
    WriterGuard g(*s_);
    return do_put(*s_->writer, id_, key, value, name_);
}

Result<bool> Tree::remove(std::string_view key) const {
    if (auto r = WriterGuard::check(*s_); !r) return fail(r.error());
    WriterGuard g(*s_);
    return do_del(*s_->writer, id_, key, name_);
}

Result<std::optional<std::string>> Tree::update(
    std::string_view key,
    const std::function<std::optional<std::string>(std::optional<std::string_view>)>& fn) const {
    Db db(s_);
    return db.transaction([&](Txn& t) -> Result<std::optional<std::string>> {
        auto cur = t.get(*this, key);
        if (!cur) return fail(cur.error());
        std::optional<std::string_view> view;
        if (*cur) view = std::string_view(**cur);
        std::optional<std::string> next = fn(view);
        if (next) {
            if (auto r = t.insert(*this, key, *next); !r) return fail(r.error());
        } else if (*cur) {
            if (auto r = t.remove(*this, key); !r) return fail(r.error());
        }
        return next;
    });
}

Result<std::optional<Entry>> Tree::first() const {
    auto c = iter(Range::all(), Order::Ascending, 1);
    return c.next();
}

Result<std::optional<Entry>> Tree::last() const {
    auto c = iter(Range::all(), Order::Descending, 1);
    return c.next();
}

Result<uint64_t> Tree::len() const {
    auto lease = lease_reader(*s_);
    if (!lease) return fail(lease.error().context(tree_what("count", name_)));
    return do_count(lease->conn(), id_, name_);
}

Result<bool> Tree::is_empty() const {
    auto f = first();
    if (!f) return fail(f.error());
    return !f->has_value();
}

Cursor Tree::iter(Range range, Order order, std::optional<uint64_t> limit) const {
    return Cursor(s_, id_, std::move(range), order, limit);
}

Cursor Tree::iter_growing(Range range, Order order, uint64_t max_chunk, uint64_t max_bytes) const {
    Cursor c(s_, id_, std::move(range), order, std::nullopt);
    c.growing_max_ = std::clamp<uint64_t>(max_chunk, 1, kChunk);
    c.growing_bytes_ = max_bytes;
    c.growing_ = 1;
    return c;
}

Result<std::vector<Entry>> Tree::collect(Range range, Order order, std::optional<uint64_t> limit) const {
    std::vector<Entry> out;
    auto c = iter(std::move(range), order, limit);
    for (;;) {
        auto e = c.next();
        if (!e) return fail(e.error().context(tree_what("read", name_)));
        if (!*e) return out;
        out.push_back(std::move(**e));
    }
}

Result<void> Tree::for_each(const Range& range, Order order,
                            const std::function<bool(std::string_view, std::string_view)>& fn) const {
    auto c = iter(range, order);
    for (;;) {
        auto e = c.next();
        if (!e) return fail(e.error().context(tree_what("read", name_)));
        if (!*e) return {};
        if (!fn((*e)->key, (*e)->value)) return {};
    }
}

Result<uint64_t> Tree::remove_range(const Range& range) const {
    if (auto r = WriterGuard::check(*s_); !r) return fail(r.error());
    WriterGuard g(*s_);
    Conn& c = *s_->writer;
    auto st = c.stmt(range_index(true, Order::Ascending, range));
    if (!st) return fail(st.error().context(tree_what("remove range", name_)));
    Use u{*st};
    bind_range(*st, id_, range);
    if (sqlite3_step(*st) != SQLITE_DONE) return fail(sql_error(c.db, tree_what("remove range", name_)));
    return static_cast<uint64_t>(sqlite3_changes64(c.db));
}

Result<void> Tree::clear() const {
    if (auto r = WriterGuard::check(*s_); !r) return r;
    WriterGuard g(*s_);
    Conn& c = *s_->writer;
    auto st = c.stmt(kClear);
    if (!st) return fail(st.error().context(tree_what("clear", name_)));
    Use u{*st};
    sqlite3_bind_int64(*st, 1, id_);
    if (sqlite3_step(*st) != SQLITE_DONE) return fail(sql_error(c.db, tree_what("clear", name_)));
    return {};
}

// ---------------------------------------------------------------------------------------------

Result<void> Txn::check(const Tree& tree) const {
    if (tree.s_.get() != s_) return fail("transaction: tree `" + tree.name_ + "` belongs to another store");
    return {};
}

Result<std::optional<std::string>> Txn::get(const Tree& tree, std::string_view key) {
    if (auto r = check(tree); !r) return fail(r.error());
    return do_get(*s_->writer, tree.id_, key, tree.name_);
}

Result<std::optional<std::string>> Txn::last_key(const Tree& tree) {
    if (auto r = check(tree); !r) return fail(r.error());
    Conn& c = *s_->writer;
    auto st = c.stmt(kLastKey);
    if (!st) return fail(st.error().context(tree_what("read", tree.name_)));
    Use u{*st};
    sqlite3_bind_int64(*st, 1, tree.id_);
    int rc = sqlite3_step(*st);
    if (rc == SQLITE_ROW) return std::optional<std::string>(column_bytes(*st, 0));
    if (rc == SQLITE_DONE) return std::optional<std::string>();
    return fail(sql_error(c.db, tree_what("read", tree.name_)));
}

Result<bool> Txn::contains(const Tree& tree, std::string_view key) {
    auto v = get(tree, key);
    if (!v) return fail(v.error());
    return v->has_value();
}

Result<void> Txn::insert(const Tree& tree, std::string_view key, std::string_view value) {
    if (auto r = check(tree); !r) return r;
    return do_put(*s_->writer, tree.id_, key, value, tree.name_);
}

Result<bool> Txn::replace(const Tree& tree, std::string_view key, std::string_view value) {
    if (auto r = check(tree); !r) return fail(r.error());
    return do_replace(*s_->writer, tree.id_, key, value, tree.name_);
}

Result<bool> Txn::remove(const Tree& tree, std::string_view key) {
    if (auto r = check(tree); !r) return fail(r.error());
    return do_del(*s_->writer, tree.id_, key, tree.name_);
}

Result<Tree> Txn::open_tree(std::string_view name) {
    std::string n(name);
    auto id = open_tree_on(*s_->writer, n);
    if (!id) return fail(id.error());
    return Tree(owner_, *id, std::move(n));
}

Result<uint64_t> Txn::len(const Tree& tree) {
    if (auto r = check(tree); !r) return fail(r.error());
    return do_count(*s_->writer, tree.id_, tree.name_);
}

void Batch::insert(const Tree& tree, std::string key, std::string value) {
    ops_.push_back(Op{tree.s_.get(), tree.id_, tree.name_, std::move(key), std::move(value)});
}

void Batch::remove(const Tree& tree, std::string key) {
    ops_.push_back(Op{tree.s_.get(), tree.id_, tree.name_, std::move(key), std::nullopt});
}

}  // namespace hv::store
