#include "store/store.hpp"
#include "support/temp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace hv::store;

namespace {

using hv::test::TempDir;

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto db = Db::open(dir_.path() / "db");
        ASSERT_TRUE(db) << db.error().to_string();
        db_.emplace(std::move(*db));
    }
    Tree tree(std::string_view name) {
        auto t = db_->open_tree(name);
        EXPECT_TRUE(t) << t.error().to_string();
        return *t;
    }
    void reopen() {
        db_.reset();
        auto db = Db::open(dir_.path() / "db");
        ASSERT_TRUE(db) << db.error().to_string();
        db_.emplace(std::move(*db));
    }
    static std::vector<std::string> keys(Cursor c) {
        std::vector<std::string> out;
        for (;;) {
            auto e = c.next();
            EXPECT_TRUE(e) << e.error().to_string();
            if (!e || !*e) return out;
            out.push_back((*e)->key);
        }
    }

    TempDir dir_;
    std::optional<Db> db_;
};

std::string b(std::initializer_list<int> bytes) {
    std::string s;
    for (int x : bytes) s.push_back(static_cast<char>(x));
    return s;
}

}  // namespace

TEST_F(StoreTest, KeysSortAsUnsignedBytesBothWays) {
    std::vector<std::string> sorted = {
        "", b({0x00}), b({0x00, 0x00}), b({0x00, 0x01}), b({0x01}), "a", b({'a', 0x00}), "ab",
        b({0x7f}), b({0x80}), b({0xfe, 0xff}), b({0xff}), b({0xff, 0x00}), b({0xff, 0xff})};
    auto t = tree("order");
    std::vector<std::string> shuffled = sorted;
    std::mt19937 rng(7);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (const auto& k : shuffled) ASSERT_TRUE(t.insert(k, "v" + k));

    EXPECT_EQ(keys(t.iter()), sorted);
    std::vector<std::string> rev(sorted.rbegin(), sorted.rend());
    EXPECT_EQ(keys(t.iter(Range::all(), Order::Descending)), rev);

    auto first = t.first();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->key, "");
    EXPECT_EQ((*first)->value, "v");
    auto last = t.last();
    ASSERT_TRUE(last && *last);
    EXPECT_EQ((*last)->key, b({0xff, 0xff}));
    EXPECT_EQ(*t.len(), sorted.size());

    // Big-endian integers sort numerically.
    auto n = tree("numbers");
    for (uint64_t v : {300ull, 1ull, 0ull, 256ull, 0xffffffffffffffffull, 255ull}) ASSERT_TRUE(n.insert(be64(v), ""));
    std::vector<uint64_t> got;
    for (const auto& k : keys(n.iter())) got.push_back(*from_be64(k));
    EXPECT_EQ(got, (std::vector<uint64_t>{0, 1, 255, 256, 300, 0xffffffffffffffffull}));
}

TEST_F(StoreTest, PrefixScans) {
    auto t = tree("p");
    for (const auto& k : {std::string("a"), b({'a', 0x00}), std::string("ab"), b({'a', 0xff}), b({'a', 0xff, 0xff}),
                          std::string("b"), std::string("ba"), b({0xff}), b({0xff, 0xff, 0x01}), std::string("")})
        ASSERT_TRUE(t.insert(k, "x"));

    struct Case {
        std::string prefix;
        std::vector<std::string> want;
    };
    std::vector<Case> cases = {
        {"a", {"a", b({'a', 0x00}), "ab", b({'a', 0xff}), b({'a', 0xff, 0xff})}},
        {b({'a', 0xff}), {b({'a', 0xff}), b({'a', 0xff, 0xff})}},
        {"b", {"b", "ba"}},
        {b({0xff}), {b({0xff}), b({0xff, 0xff, 0x01})}},
        {b({0xff, 0xff}), {b({0xff, 0xff, 0x01})}},
        {"c", {}},
        {"", {"", "a", b({'a', 0x00}), "ab", b({'a', 0xff}), b({'a', 0xff, 0xff}), "b", "ba", b({0xff}),
              b({0xff, 0xff, 0x01})}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keys(t.scan_prefix(c.prefix)), c.want) << "prefix size " << c.prefix.size();
        std::vector<std::string> rev(c.want.rbegin(), c.want.rend());
        EXPECT_EQ(keys(t.scan_prefix(c.prefix, Order::Descending)), rev);
    }
}

TEST_F(StoreTest, RangeScansAcrossChunks) {
    auto t = tree("r");
    const uint64_t n = 2000;  // several fetch chunks
    Batch batch;
    for (uint64_t i = 0; i < n; ++i) batch.insert(t, be64(i * 2), std::to_string(i * 2));
    ASSERT_TRUE(db_->apply(batch));

    auto numbers = [&](Cursor c) {
        std::vector<uint64_t> out;
        for (const auto& k : keys(std::move(c))) out.push_back(*from_be64(k));
        return out;
    };
    auto seq = [](uint64_t from, uint64_t to, bool down) {  // even numbers in [from, to]
        std::vector<uint64_t> out;
        for (uint64_t v = from; v <= to; v += 2) out.push_back(v);
        if (down) std::reverse(out.begin(), out.end());
        return out;
    };

    EXPECT_EQ(numbers(t.iter()), seq(0, 3998, false));
    EXPECT_EQ(numbers(t.iter(Range::all(), Order::Descending)), seq(0, 3998, true));
    EXPECT_EQ(numbers(t.iter(Range::half_open(be64(100), be64(1500)))), seq(100, 1498, false));
    EXPECT_EQ(numbers(t.iter(Range::closed(be64(100), be64(1500)), Order::Descending)), seq(100, 1500, true));
    EXPECT_EQ(numbers(t.iter(Range{Bound{be64(100), false}, Bound{be64(1500), true}})), seq(102, 1500, false));
    EXPECT_EQ(numbers(t.iter(Range::at_least(be64(3001)))), seq(3002, 3998, false));
    EXPECT_EQ(numbers(t.iter(Range::below(be64(11)), Order::Descending)), seq(0, 10, true));
    EXPECT_EQ(numbers(t.iter(Range::all(), Order::Descending, 700)), seq(3998 - 699 * 2, 3998, true));
    EXPECT_EQ(numbers(t.iter(Range::all(), Order::Ascending, 0)), std::vector<uint64_t>{});
    EXPECT_EQ(numbers(t.iter(Range::closed(be64(9), be64(3)))), std::vector<uint64_t>{});
    // Growing chunks (1, 2, 4, ... 512) read the same keys.
    EXPECT_EQ(numbers(t.iter_growing(Range::all(), Order::Descending)), seq(0, 3998, true));
    EXPECT_EQ(numbers(t.iter_growing(Range::half_open(be64(100), be64(1500)), Order::Ascending)), seq(100, 1498, false));
    // Capped in entries or in bytes (here: one entry a chunk), still every key.
    EXPECT_EQ(numbers(t.iter_growing(Range::all(), Order::Descending, 3)), seq(0, 3998, true));
    EXPECT_EQ(numbers(t.iter_growing(Range::all(), Order::Ascending, 512, 1)), seq(0, 3998, false));

    auto v = t.collect(Range::at_least(be64(3990)));
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 5u);
    EXPECT_EQ((*v)[0].value, "3990");

    auto removed = t.remove_range(Range::below(be64(1000)));
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 500u);
    EXPECT_EQ(*t.len(), n - 500);
    EXPECT_EQ(numbers(t.iter(Range::all(), Order::Ascending, 1)), std::vector<uint64_t>{1000});
}

TEST_F(StoreTest, GetInsertRemove) {
    auto t = tree("kv");
    EXPECT_EQ(*t.get("k"), std::nullopt);
    EXPECT_FALSE(*t.contains("k"));
    EXPECT_TRUE(*t.is_empty());
    ASSERT_TRUE(t.insert("k", "one"));
    ASSERT_TRUE(t.insert("k", "two"));
    EXPECT_EQ(*t.get("k"), "two");
    std::string binary = b({0x00, 0xff, 0x00, 'z'});
    ASSERT_TRUE(t.insert(binary, binary));
    EXPECT_EQ(*t.get(binary), binary);
    ASSERT_TRUE(t.insert("empty", ""));
    auto e = t.get("empty");
    ASSERT_TRUE(e && *e);
    EXPECT_EQ(**e, "");
    EXPECT_TRUE(*t.remove("k"));
    EXPECT_FALSE(*t.remove("k"));
    EXPECT_EQ(*t.get("k"), std::nullopt);

    // Trees do not see each other's keys.
    auto other = tree("other");
    EXPECT_EQ(*other.get(binary), std::nullopt);
    ASSERT_TRUE(other.insert(binary, "o"));
    EXPECT_EQ(*t.get(binary), binary);
    ASSERT_TRUE(t.clear());
    EXPECT_TRUE(*t.is_empty());
    EXPECT_EQ(*other.get(binary), "o");
}

TEST_F(StoreTest, TreesExistWhileEmptyAndSurviveReopen) {
    tree("sessions");
    tree("events");
    ASSERT_TRUE(tree("doomed").insert("a", "1"));
    reopen();
    EXPECT_EQ(*db_->tree_names(), (std::vector<std::string>{"doomed", "events", "sessions"}));
    EXPECT_EQ(*tree("doomed").get("a"), "1");

    auto doomed = tree("doomed");
    EXPECT_TRUE(*db_->drop_tree("doomed"));
    EXPECT_FALSE(*db_->drop_tree("doomed"));
    EXPECT_EQ(*db_->tree_names(), (std::vector<std::string>{"events", "sessions"}));
    // A stale handle reads nothing and cannot write.
    EXPECT_EQ(*doomed.get("a"), std::nullopt);
    EXPECT_FALSE(doomed.insert("b", "2"));
    // A new tree of that name starts empty.
    EXPECT_TRUE(*tree("doomed").is_empty());
}

TEST_F(StoreTest, TreesListsEveryTreeInNameOrder) {
    tree("pid:20");
    tree("pid:100");
    auto a = tree("a");
    ASSERT_TRUE(a.insert("k", "v"));
    auto all = db_->trees();
    ASSERT_TRUE(all);
    std::vector<std::string> names;
    for (const auto& t : *all) names.push_back(t.name());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "pid:100", "pid:20"}));
    EXPECT_EQ(*(*all)[0].get("k"), std::optional<std::string>("v"));
}

TEST_F(StoreTest, BatchIsAllOrNothing) {
    auto a = tree("a");
    auto gone = tree("gone");
    ASSERT_TRUE(db_->drop_tree("gone"));

    Batch bad;
    bad.insert(a, "k1", "v1");
    bad.remove(a, "k0");
    bad.insert(gone, "k2", "v2");  // fails: the tree no longer exists
    ASSERT_TRUE(a.insert("k0", "keep"));
    auto r = db_->apply(bad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("apply batch"), std::string::npos) << r.error().to_string();
    EXPECT_EQ(*a.get("k1"), std::nullopt);
    EXPECT_EQ(*a.get("k0"), "keep");

    Batch good;
    good.insert(a, "k1", "v1");
    good.remove(a, "k0");
    ASSERT_TRUE(db_->apply(good));
    EXPECT_EQ(*a.get("k1"), "v1");
    EXPECT_EQ(*a.get("k0"), std::nullopt);

    // A tree of another store is refused before anything is written.
    TempDir other_dir;
    auto other = Db::open(other_dir.path() / "x");
    ASSERT_TRUE(other);
    Batch mixed;
    mixed.insert(a, "k3", "v3");
    mixed.insert(*other->open_tree("t"), "k", "v");
    EXPECT_FALSE(db_->apply(mixed));
    EXPECT_EQ(*a.get("k3"), std::nullopt);
}

TEST_F(StoreTest, TransactionsCommitOrRollBack) {
    auto t = tree("tx");
    auto ok = db_->transaction([&](Txn& tx) -> hv::Result<int> {
        if (auto r = tx.insert(t, "a", "1"); !r) return hv::fail(r.error());
        auto v = tx.get(t, "a");  // sees its own write
        if (!v || !*v) return hv::fail("lost own write");
        return 42;
    });
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(*ok, 42);
    EXPECT_EQ(*t.get("a"), "1");

    auto bad = db_->transaction([&](Txn& tx) -> hv::Result<void> {
        (void)tx.insert(t, "b", "2");
        (void)tx.remove(t, "a");
        return hv::fail("changed my mind");
    });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "changed my mind");
    EXPECT_EQ(*t.get("a"), "1");
    EXPECT_EQ(*t.get("b"), std::nullopt);

    EXPECT_THROW(db_->transaction([&](Txn& tx) -> hv::Result<void> {
        (void)tx.insert(t, "c", "3");
        throw std::runtime_error("boom");
    }),
                 std::runtime_error);
    EXPECT_EQ(*t.get("c"), std::nullopt);

    // Writing through a tree handle inside the transaction is refused, not a deadlock.
    auto nested = db_->transaction([&](Txn&) -> hv::Result<void> { return t.insert("d", "4"); });
    ASSERT_FALSE(nested);
    EXPECT_EQ(*t.get("d"), std::nullopt);
    // The store is usable afterwards.
    ASSERT_TRUE(t.insert("d", "4"));

    auto up = t.update("n", [](std::optional<std::string_view> cur) -> std::optional<std::string> {
        return cur ? std::string(*cur) + "+" : std::string("0");
    });
    ASSERT_TRUE(up);
    EXPECT_EQ(*up, "0");
    EXPECT_EQ(**t.update("n", [](auto cur) { return std::optional<std::string>(std::string(*cur) + "+"); }), "0+");
    EXPECT_EQ(*t.update("n", [](auto) { return std::optional<std::string>(); }), std::nullopt);
    EXPECT_EQ(*t.get("n"), std::nullopt);
}

TEST_F(StoreTest, ConcurrentReadModifyWriteLosesNothing) {
    auto t = tree("counter");
    const int threads = 8, per = 500;
    std::atomic<bool> stop{false};
    std::atomic<int> read_errors{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            for (int j = 0; j < per; ++j) {
                auto r = t.update("n", [](std::optional<std::string_view> cur) {
                    long v = cur ? std::stol(std::string(*cur)) : 0;
                    return std::optional<std::string>(std::to_string(v + 1));
                });
                ASSERT_TRUE(r) << r.error().to_string();
                // Per-thread keys through a transaction too.
                auto key = "t" + std::to_string(i);
                auto tr = db_->transaction([&](Txn& tx) -> hv::Result<void> {
                    auto cur = tx.get(t, key);
                    if (!cur) return hv::fail(cur.error());
                    long v = *cur ? std::stol(**cur) : 0;
                    return tx.insert(t, key, std::to_string(v + 1));
                });
                ASSERT_TRUE(tr) << tr.error().to_string();
            }
        });
    }
    std::thread reader([&] {
        long last = 0;
        while (!stop.load()) {
            auto v = t.get("n");
            if (!v) {
                ++read_errors;
                continue;
            }
            long now = *v ? std::stol(**v) : 0;
            if (now < last) ++read_errors;  // a read never goes back in time
            last = now;
        }
    });
    for (auto& th : pool) th.join();
    stop = true;
    reader.join();
    EXPECT_EQ(read_errors.load(), 0);
    EXPECT_EQ(*t.get("n"), std::to_string(threads * per));
    for (int i = 0; i < threads; ++i) EXPECT_EQ(*t.get("t" + std::to_string(i)), std::to_string(per));
}

TEST_F(StoreTest, IterationHoldsNoLockBetweenChunks) {
    auto t = tree("it");
    for (int i = 0; i < 1500; ++i) ASSERT_TRUE(t.insert(be64(static_cast<uint64_t>(i)), "x"));
    int seen = 0;
    auto r = t.for_each(Range::all(), Order::Ascending, [&](std::string_view k, std::string_view) {
        // Writing while iterating must not hang.
        EXPECT_TRUE(t.insert(std::string("z") + std::string(k), "y"));
        return ++seen < 1200;
    });
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(seen, 1200);
    EXPECT_EQ(*t.len(), 1500u + 1200u);
}

TEST_F(StoreTest, SizeCountsUsedPagesAndVacuumShrinksTheFile) {
    auto t = tree("big");
    auto empty = db_->size_on_disk();
    ASSERT_TRUE(empty);
    std::string value(1000, 'v');
    Batch batch;
    for (uint64_t i = 0; i < 4000; ++i) batch.insert(t, be64(i), value);
    ASSERT_TRUE(db_->apply(batch));
    auto full = db_->size_on_disk();
    ASSERT_TRUE(full);
    EXPECT_GT(*full, *empty + 4000u * 1000u);
    EXPECT_LT(*full, *empty + 4000u * 1300u);  // no overflow pages for records of this size

    ASSERT_TRUE(t.remove_range(Range::below(be64(3600))));
    auto pruned = db_->size_on_disk();
    ASSERT_TRUE(pruned);
    EXPECT_LT(*pruned, *full / 5);  // freed pages no longer count

    ASSERT_TRUE(db_->vacuum());
    auto after = db_->size_on_disk();
    ASSERT_TRUE(after);
    EXPECT_LE(*after, *pruned);
    // The file itself gave its free pages back.
    EXPECT_LT(fs::file_size(db_->file()), *full / 4);
    EXPECT_EQ(*t.len(), 400u);
}

// With checkpoints in the background, the WAL is copied back into the database by the store's
// own thread: after one large commit and no other, the database file fills; under a stream of
// commits the WAL stays a small fraction of what was written; everything reads back.
TEST(StoreCheckpoint, BackgroundCheckpointsCopyTheWalBackAndBoundIt) {
    TempDir dir;
    const Options opt{.page_size = 4096, .wal_checkpoint_bytes = 64 * 1024, .checkpoint_in_background = true};
    const std::string value(1000, 'v');
    {
        auto db = Db::open(dir.path() / "db", opt);
        ASSERT_TRUE(db) << db.error().to_string();
        auto t = db->default_tree();
        ASSERT_TRUE(t);
        Batch one;
        for (uint64_t i = 0; i < 200; ++i) one.insert(*t, be64(i), value);
        ASSERT_TRUE(db->apply(one));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (fs::file_size(db->file()) < 200u * 1000u && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GE(fs::file_size(db->file()), 200u * 1000u) << "no checkpoint copied the commit back";

        for (uint64_t c = 1; c < 400; ++c) {
            Batch more;
            for (uint64_t i = 0; i < 20; ++i) more.insert(*t, be64(c * 1000 + i), value);
            ASSERT_TRUE(db->apply(more));
        }
        const fs::path wal = db->file().string() + "-wal";
        EXPECT_LT(fs::file_size(wal), 2u << 20) << "about 8 MB written";
    }
    auto db = Db::open(dir.path() / "db", opt);
    ASSERT_TRUE(db) << db.error().to_string();
    EXPECT_EQ(*db->default_tree()->len(), 200u + 399u * 20u);
}

// A commit far larger than the checkpoint interval grows the WAL; once it has been copied back
// the file is cut back to the interval, so that what the WAL holds on disk stays about that, with
// checkpoints in the background or on the writer's own commits alike.
TEST(StoreCheckpoint, TheWalIsCutBackToTheIntervalAfterALargeCommit) {
    for (const bool background : {false, true}) {
        SCOPED_TRACE(background ? "background checkpoints" : "checkpoints on commit");
        TempDir dir;
        const Options opt{.page_size = 4096, .wal_checkpoint_bytes = 256 * 1024, .checkpoint_in_background = background};
        auto db = Db::open(dir.path() / "db", opt);
        ASSERT_TRUE(db) << db.error().to_string();
        auto t = db->default_tree();
        ASSERT_TRUE(t);
        const std::string value(1000, 'v');
        Batch large;
        for (uint64_t i = 0; i < 4000; ++i) large.insert(*t, be64(i), value);
        ASSERT_TRUE(db->apply(large));
        const fs::path wal = db->file().string() + "-wal";
        EXPECT_GT(fs::file_size(wal), 2u << 20);
        // Small commits go on until one of them finds the WAL copied back and starts it again.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (uint64_t c = 0; fs::file_size(wal) > 2 * 256 * 1024 && std::chrono::steady_clock::now() < deadline; ++c) {
            Batch small;
            small.insert(*t, be64(10'000 + c), value);
            ASSERT_TRUE(db->apply(small));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_LE(fs::file_size(wal), 2u * 256 * 1024);
    }
}

TEST_F(StoreTest, DirectoryIsLockedWhileOpen) {
    auto second = Db::open(dir_.path() / "db");
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().to_string().find("already open"), std::string::npos) << second.error().to_string();
    ASSERT_TRUE(tree("x").insert("k", "v"));
    reopen();  // released by the first handle
    EXPECT_EQ(*tree("x").get("k"), "v");
}

TEST(StoreOpen, CreatesMissingParentsAndRejectsGarbage) {
    TempDir dir;
    auto nested = Db::open(dir.path() / "a" / "b" / "c");
    ASSERT_TRUE(nested) << nested.error().to_string();
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "a" / "b" / "c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    fs::create_directories(dir.path() / "junk");
    {
        FILE* f = std::fopen((dir.path() / "junk" / "store.sqlite3").c_str(), "w");
        std::fputs("this is not a database, not at all, not even close to one..........", f);
        std::fclose(f);
    }
    auto junk = Db::open(dir.path() / "junk");
    ASSERT_FALSE(junk);
    EXPECT_NE(junk.error().to_string().find("not a database"), std::string::npos) << junk.error().to_string();

    FILE* f = std::fopen((dir.path() / "plainfile").c_str(), "w");
    std::fclose(f);
    EXPECT_FALSE(Db::open(dir.path() / "plainfile"));
}

// Directories made directly inside the shared temporary directory are private.
class SharedTempDir : public ::testing::Test {
protected:
    hv::test::TempTmpdir tmp_;
};

TEST_F(SharedTempDir, CreatesPrivateDirectory) {
    auto db = Db::open(tmp_.path() / "halvorin-x");
    ASSERT_TRUE(db) << db.error().to_string();
    struct stat st {};
    ASSERT_EQ(::lstat((tmp_.path() / "halvorin-x").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SharedTempDir, MendsLooseModeOfOwnDirectory) {
    fs::create_directory(tmp_.path() / "loose");
    ::chmod((tmp_.path() / "loose").c_str(), 0777);
    ASSERT_TRUE(Db::open(tmp_.path() / "loose"));
    struct stat st {};
    ASSERT_EQ(::lstat((tmp_.path() / "loose").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(SharedTempDir, RefusesSymbolicLink) {
    TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), tmp_.path() / "halvorin-link");
    auto db = Db::open(tmp_.path() / "halvorin-link");
    ASSERT_FALSE(db);
    EXPECT_NE(db.error().to_string().find("symbolic link"), std::string::npos) << db.error().to_string();
    EXPECT_FALSE(fs::exists(elsewhere.path() / "store.sqlite3"));
}

TEST_F(SharedTempDir, RefusesDirectoryOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a directory owned by another user";
    fs::create_directory(tmp_.path() / "theirs");
    ::chmod((tmp_.path() / "theirs").c_str(), 0700);
    ASSERT_EQ(::chown((tmp_.path() / "theirs").c_str(), 65534, 65534), 0);
    auto db = Db::open(tmp_.path() / "theirs");
    ASSERT_FALSE(db);
    EXPECT_NE(db.error().to_string().find("another user"), std::string::npos) << db.error().to_string();
}
