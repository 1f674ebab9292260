// Temporary stores, trees opened and counted inside a transaction, and the drop of an empty tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "store/store.hpp"

namespace fs = std::filesystem;
using namespace hv;
using namespace hv::store;

TEST(StoreTemp, PrivateAndRemovedOnClose) {
    fs::path dir;
    {
        auto db = Db::open_temp();
        ASSERT_TRUE(db) << db.error().to_string();
        dir = db->dir();
        struct stat st {};
        ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        auto t = db->open_tree("t");
        ASSERT_TRUE(t);
        ASSERT_TRUE(t->insert("k", "v"));
        std::optional<Db> copy(*db);
        db = fail("closed");
        EXPECT_TRUE(fs::exists(dir));  // a copy still holds it
        EXPECT_EQ(*copy->open_tree("t")->get("k"), std::optional<std::string>("v"));
    }
    EXPECT_FALSE(fs::exists(dir));
}

TEST(StoreTxn, OpenTreeAndLenInsideTransaction) {
    auto db = Db::open_temp();
    ASSERT_TRUE(db);
    // A tree made in a transaction that rolls back is gone.
    auto r = db->transaction([&](Txn& t) -> Result<void> {
        auto tree = t.open_tree("rolled");
        if (!tree) return fail(tree.error());
        if (auto w = t.insert(*tree, "a", "1"); !w) return w;
        return fail("stop");
    });
    EXPECT_FALSE(r);
    auto names = db->tree_names();
    ASSERT_TRUE(names);
    EXPECT_EQ(std::count(names->begin(), names->end(), "rolled"), 0);

    auto n = db->transaction([&](Txn& t) -> Result<uint64_t> {
        auto tree = t.open_tree("kept");
        if (!tree) return fail(tree.error());
        if (auto w = t.insert(*tree, "a", "1"); !w) return fail(w.error());
        if (auto w = t.insert(*tree, "b", "2"); !w) return fail(w.error());
        return t.len(*tree);
    });
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(*db->open_tree("kept")->len(), 2u);
}

TEST(StoreDrop, OnlyEmptyTrees) {
    auto db = Db::open_temp();
    ASSERT_TRUE(db);
    auto full = db->open_tree("full");
    ASSERT_TRUE(full);
    ASSERT_TRUE(full->insert("k", "v"));
    ASSERT_TRUE(db->open_tree("empty"));
    EXPECT_EQ(db->drop_tree_if_empty("full"), false);
    EXPECT_EQ(db->drop_tree_if_empty("empty"), true);
    EXPECT_EQ(db->drop_tree_if_empty("missing"), false);
    EXPECT_EQ(*db->tree_names(), std::vector<std::string>{"full"});
    // A handle of the dropped tree fails on write.
    auto stale = db->open_tree("again");
    ASSERT_TRUE(stale);
    ASSERT_EQ(db->drop_tree_if_empty("again"), true);
    EXPECT_FALSE(stale->insert("k", "v"));
}

TEST(StoreTxn, ReplaceSetsOnlyAnEntryThatIsThere) {
    auto db = Db::open_temp();
    ASSERT_TRUE(db);
    auto tree = db->open_tree("t");
    ASSERT_TRUE(tree);
    ASSERT_TRUE(tree->insert("k", "v1"));
    // A value spilling far past a page, as a large document does.
    const std::string big(300'000, 'x');
    auto r = db->transaction([&](Txn& t) -> Result<std::pair<bool, bool>> {
        auto there = t.replace(*tree, "k", big);
        if (!there) return fail(there.error());
        auto missing = t.replace(*tree, "nope", "v");
        if (!missing) return fail(missing.error());
        return std::pair{*there, *missing};
    });
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, (std::pair{true, false}));
    EXPECT_EQ(*tree->get("k"), std::optional<std::string>(big));
    EXPECT_EQ(*tree->get("nope"), std::optional<std::string>());
    EXPECT_EQ(*tree->len(), 1u);
}
