#include "audit/audit.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/digest.hpp"
#include "common/log.hpp"
#include "store/store.hpp"
#include "support/sqlite_cli.hpp"
#include "support/temp.hpp"
#include "support/time.hpp"

namespace fs = std::filesystem;
using namespace hv;
using namespace hv::audit;

namespace {

using hv::test::TempDir;

using test::at;

// A clock that hands out the given times in turn, then keeps the last one.
AuditLog::Clock clock_of(std::vector<time::Timestamp> times) {
    auto state = std::make_shared<std::pair<std::vector<time::Timestamp>, size_t>>(std::move(times), 0);
    return [state] {
        auto& [v, i] = *state;
        return v[std::min(i++, v.size() - 1)];
    };
}

std::string key_literal(uint64_t seq) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "x'%016llx'", static_cast<unsigned long long>(seq));
    return buf;
}

std::shared_ptr<AuditLog> open_log(const fs::path& dir, AuditLog::Clock clock = {}) {
    auto log = AuditLog::open(dir, std::move(clock));
    EXPECT_TRUE(log) << log.error().to_string();
    return log ? *log : nullptr;
}

constexpr const char* kGolden1 = "c022eca0d85049c255050858d6bc3cffc3b769c19a3c7dbf7421b86e85add1bf";
constexpr const char* kGolden2 = "feb68d22996053f2a17574d9c81b60a3fb9b94bd68af84cd66b6c7455ee63fb9";

// The page size a database file records in its header (bytes 16 and 17, big-endian; 1 is 65536).
unsigned page_size_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char header[18] = {};
    if (!in.read(header, sizeof header)) return 0;
    const unsigned v = static_cast<unsigned char>(header[16]) << 8 | static_cast<unsigned char>(header[17]);
    return v == 1 ? 65536u : v;
}

Json golden_payload() {
    Json p = Json::object();
    p["b"] = 1;
    p["a"] = std::string("x/\xc3\xa9\n\x01\x1f\x7f");
    p["n"] = Json::array({1.5, -2, nullptr, true});
    return p;
}

}  // namespace

TEST(AuditEntryType, NamesInOrder) {
    std::vector<std::string> want = {"security_event", "threat_detected", "policy_change",
                                     "config_change",  "daemon_start",    "daemon_stop",
                                     "access_granted", "access_denied",   "escalation_requested",
                                     "escalation_resolved"};
    ASSERT_EQ(kAllEntryTypes.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(static_cast<size_t>(kAllEntryTypes[i]), i);
        EXPECT_EQ(entry_type_name(kAllEntryTypes[i]), want[i]);
        EXPECT_EQ(entry_type_from_name(want[i]), kAllEntryTypes[i]);
    }
    EXPECT_EQ(entry_type_from_name("SecurityEvent"), std::nullopt);
    EXPECT_EQ(entry_type_from_name("security-event"), std::nullopt);
    EXPECT_EQ(entry_type_from_name(""), std::nullopt);
}

TEST(AuditHash, ChainTextAndCompactRendering) {
    EXPECT_EQ(render_compact(golden_payload()), "{\"b\":1,\"a\":\"x/\xc3\xa9\\n\\u0001\\u001f\x7f\",\"n\":[1.5,-2,null,true]}");
    EXPECT_EQ(render_compact(Json("\b\t\n\f\r\"\\")), "\"\\b\\t\\n\\f\\r\\\"\\\\\"");
    EXPECT_EQ(render_compact(Json(1e100)), "1e100");
    EXPECT_EQ(render_compact(Json(0.1)), "0.1");
    EXPECT_EQ(render_compact(Json(2.0)), "2.0");
    EXPECT_EQ(compute_hash(7, "T", "daemon_stop", "{}", "p"), digest::sha256_hex("7|T|daemon_stop|{}|p"));
}

TEST(AuditLogTest, FirstEntriesMatchGoldenHashes) {
    TempDir dir;
    auto log = open_log(dir.path(), clock_of({at("2025-03-01T10:20:30.250Z"), at("2025-03-01T10:20:31Z")}));
    ASSERT_TRUE(log);
    auto e0 = log->append(AuditEntryType::SecurityEvent, golden_payload());
    ASSERT_TRUE(e0) << e0.error().to_string();
    EXPECT_EQ(e0->seq, 0u);
    EXPECT_EQ(e0->prev_hash, "");
    EXPECT_EQ(e0->hash, kGolden1);
    EXPECT_EQ(e0->to_json(),
              "{\"seq\":0,\"timestamp\":\"2025-03-01T10:20:30.250Z\",\"entry_type\":\"security_event\",\"payload\":"
              "{\"b\":1,\"a\":\"x/\xc3\xa9\\n\\u0001\\u001f\x7f\",\"n\":[1.5,-2,null,true]},\"prev_hash\":\"\",\"hash\":"
              "\"c022eca0d85049c255050858d6bc3cffc3b769c19a3c7dbf7421b86e85add1bf\"}");

    // A whole-second time: stored as ...31Z, hashed as ...31+00:00.
    auto e1 = log->append(AuditEntryType::DaemonStart, Json());
    ASSERT_TRUE(e1);
    EXPECT_EQ(e1->seq, 1u);
    EXPECT_EQ(e1->prev_hash, kGolden1);
    EXPECT_EQ(e1->hash, kGolden2);
    EXPECT_NE(e1->to_json().find("\"timestamp\":\"2025-03-01T10:20:31Z\",\"entry_type\":\"daemon_start\",\"payload\":null,"),
              std::string::npos);
    EXPECT_EQ(log->verify_chain(), (ChainVerdict{true, std::nullopt}));

    // The stored bytes are exactly the JSON form.
    std::string stored0 = e0->to_json();
    log.reset();
    auto db = store::Db::open(dir.path());
    ASSERT_TRUE(db);
    auto v = db->default_tree()->get(store::be64(0));
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(**v, stored0);
}

TEST(AuditLogTest, InvalidUtf8IsReplacedSoTheEntryReadsBack) {
    TempDir dir;
    auto log = open_log(dir.path());
    ASSERT_TRUE(log);
    Json p = Json::object();
    p["path"] = std::string("/tmp/a\xff\xc3(b\xed\xa0\x80");
    p[std::string("k\xfe")] = Json::array({std::string("\xc0\xaf"), "ok \xe2\x82\xac"});
    auto e = log->append(AuditEntryType::SecurityEvent, std::move(p));
    ASSERT_TRUE(e) << e.error().to_string();
    const std::string r = "\xef\xbf\xbd";
    EXPECT_EQ(render_compact(e->payload),
              "{\"path\":\"/tmp/a" + r + r + "(b" + r + r + r + "\",\"k" + r + "\":[\"" + r + r + "\",\"ok \xe2\x82\xac\"]}");
    auto back = log->recent_entries(1);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].to_json(), e->to_json());
    EXPECT_EQ(log->verify_chain(), (ChainVerdict{true, std::nullopt}));
}

// A payload of text, number and boolean members written as it is built stores exactly what the
// same members as a Json value store: the same bytes, the same chain.
TEST(AuditLogTest, TextPayloadStoresWhatTheSameJsonStores) {
    using Member = std::variant<std::string, int64_t, uint64_t, bool>;
    const std::vector<std::vector<std::pair<std::string, Member>>> payloads = {
        {{"session_id", "s-1"}, {"target", "10.0.0.1:443"}, {"reason", "Blocked access to '10.0.0.1:443'"}},
        {{"quotes", "a\"b\\c/d"}, {"controls", std::string("\b\t\n\f\r\x01\x1f\x7f", 8)}, {"empty", ""}},
        {{"bad", "/tmp/a\xff\xc3(b\xed\xa0\x80"}, {"k\xfe", "ok \xe2\x82\xac"}, {"cut", "x\xe2\x82"}},
        {{"pid", uint64_t{4242}}, {"delta", int64_t{-7}}, {"zero", int64_t{0}},
         {"max", std::numeric_limits<uint64_t>::max()}, {"min", std::numeric_limits<int64_t>::min()},
         {"blocked", true}, {"x", "y"}, {"allowed", false}},
        {},
    };
    const auto when = at("2025-03-01T10:20:30.250Z");
    TempDir a_dir, b_dir;
    auto a = open_log(a_dir.path(), clock_of({when}));
    auto b = open_log(b_dir.path(), clock_of({when}));
    ASSERT_TRUE(a && b);
    for (int deferred = 0; deferred < 2; ++deferred) {
        for (const auto& members : payloads) {
            Json j = Json::object();
            TextPayload t;
            for (const auto& [name, value] : members) {
                std::visit([&](const auto& v) { j[name] = v; }, value);
                std::visit(
                    [&](const auto& v) {
                        using V = std::decay_t<decltype(v)>;
                        if constexpr (std::is_same_v<V, std::string>)
                            t.add(name, v);
                        else if constexpr (std::is_same_v<V, int64_t>)
                            t.add_int(name, v);
                        else if constexpr (std::is_same_v<V, uint64_t>)
                            t.add_uint(name, v);
                        else
                            t.add_bool(name, v);
                    },
                    value);
            }
            ASSERT_TRUE(a->append(AuditEntryType::EscalationRequested, std::move(j)));
            if (deferred)
                b->defer(AuditEntryType::EscalationRequested, std::move(t));
            else
                b->try_append(AuditEntryType::EscalationRequested, std::move(t));
        }
    }
    b->commit_deferred();
    const auto want = a->recent_entries(100);
    const auto got = b->recent_entries(100);
    ASSERT_EQ(want.size(), 2 * payloads.size());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].to_json(), want[i].to_json()) << i;
    EXPECT_EQ(b->verify_chain(), (ChainVerdict{true, std::nullopt}));
}

// Deferred entries that nobody waits for gather into a few commits, in order; entries waited for
// (or hurried) are stored at once, one commit each.
TEST(AuditLogTest, DeferredEntriesNobodyWaitsForGatherIntoFewCommits) {
    TempDir dir;
    auto log = open_log(dir.path());
    ASSERT_TRUE(log);
    constexpr int kEntries = 200;
    int next = 0;
    auto paced = [&](bool waited) {
        const uint64_t before = log->commits();
        for (int i = 0; i < kEntries; ++i) {
            TextPayload p;
            p.add_int("i", next++);
            log->defer(AuditEntryType::SecurityEvent, std::move(p));
            if (waited) {
                log->hurry();
                while (!log->all_stored()) std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        log->commit_deferred();
        return log->commits() - before;
    };
    EXPECT_EQ(paced(true), uint64_t{kEntries});
    const uint64_t gathered = paced(false);
    EXPECT_LE(gathered, uint64_t{kEntries / 4}) << "a commit every 5 ms at most, for 200 entries 0.1 ms apart";
    const auto entries = log->recent_entries(2 * kEntries);
    ASSERT_EQ(entries.size(), size_t{2 * kEntries});
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].payload["i"], 2 * kEntries - 1 - int(i));
    EXPECT_EQ(log->verify_chain(), (ChainVerdict{true, std::nullopt}));
}

TEST(AuditLogTest, ReopenContinuesTheChain) {
    TempDir dir;
    std::string last_hash;
    {
        auto log = open_log(dir.path());
        ASSERT_TRUE(log);
        EXPECT_EQ(log->verify_chain(), (ChainVerdict{true, std::nullopt}));  // empty
        for (int i = 0; i < 3; ++i) {
            Json p = Json::object();
            p["z"] = i;
            p["a"] = "later";
            auto e = log->append(AuditEntryType::PolicyChange, std::move(p));
            ASSERT_TRUE(e);
            last_hash = e->hash;
        }
    }
    auto log = open_log(dir.path());
    ASSERT_TRUE(log);
    EXPECT_EQ(log->verify_chain(), (ChainVerdict{true, std::nullopt}));
    auto e = log->append(AuditEntryType::ConfigChange, Json::object());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->seq, 3u);
    EXPECT_EQ(e->prev_hash, last_hash);
    auto recent = log->recent_entries(10);
    ASSERT_EQ(recent.size(), 4u);
    EXPECT_EQ(recent[1].payload.dump(), "{\"z\":2,\"a\":\"later\"}");  // insertion order kept
    EXPECT_EQ(log->verify_chain(), (ChainVerdict{true, std::nullopt}));
}

// A log made before new logs took smaller pages keeps its own pages, and its chain goes on across
// many checkpoints of its WAL.
TEST(AuditLogTest, LogWithLargerPagesContinuesItsChain) {
    TempDir dir;
    {
        auto db = store::Db::open(dir.path(), store::Options{.sync = store::Sync::Full, .page_size = 16384});
        ASSERT_TRUE(db) << db.error().to_string();
        ASSERT_TRUE(db->default_tree());
    }
    const int n = 600;
    std::string last_hash;
    {
        auto log = open_log(dir.path());
        ASSERT_TRUE(log);
        for (int i = 0; i < n; ++i) {
            auto e = log->append(AuditEntryType::SecurityEvent, Json{{"i", i}, {"pad", std::string(3000, 'p')}});
            ASSERT_TRUE(e) << e.error().to_string();
            last_hash = e->hash;
        }
    }
    EXPECT_EQ(page_size_of(dir.path() / "store.sqlite3"), 16384u);
    auto log = open_log(dir.path());
    ASSERT_TRUE(log);
    EXPECT_EQ(log->recent_entry_count(100000), static_cast<uint64_t>(n));
    EXPECT_EQ(log->verify_chain(), (ChainVerdict{true, std::nullopt}));
    auto next = log->append(AuditEntryType::DaemonStart, Json::object());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->seq, static_cast<uint64_t>(n));
    EXPECT_EQ(next->prev_hash, last_hash);
}

// Held entries are numbered in call order and stored by commit_deferred, before a later append
// and when the log closes; no more than the bound is ever unstored.
TEST(AuditLogTest, HeldEntriesAreStoredInOrderOnEveryWayOut) {
    TempDir dir;
    {
        auto log = open_log(dir.path());
        ASSERT_TRUE(log);
        log->defer(AuditEntryType::EscalationRequested, Json{{"i", 0}});
        log->defer(AuditEntryType::EscalationRequested, Json{{"i", 1}});
        log->commit_deferred();
        EXPECT_EQ(log->recent_entry_count(100), 2u);

        log->defer(AuditEntryType::EscalationRequested, Json{{"i", 2}});
        auto e = log->append(AuditEntryType::PolicyChange, Json{{"i", 3}});
        ASSERT_TRUE(e) << e.error().to_string();
        EXPECT_EQ(e->seq, 3u);
        EXPECT_EQ(log->recent_entry_count(100), 4u);

        for (size_t i = 0; i <= AuditLog::kMaxDeferred; ++i)
            log->defer(AuditEntryType::EscalationRequested, Json{{"i", 4 + i}});
        EXPECT_GE(log->recent_entry_count(100000), 5u);
        log->defer(AuditEntryType::EscalationRequested, Json{{"i", 5 + AuditLog::kMaxDeferred}});
    }
    auto log = open_log(dir.path());
    ASSERT_TRUE(log);
    const auto entries = log->recent_entries(100000);
    ASSERT_EQ(entries.size(), 6 + AuditLog::kMaxDeferred);
    for (size_t k = 0; k < entries.size(); ++k) {
        const auto& entry = entries[entries.size() - 1 - k];
        EXPECT_EQ(entry.seq, k);
        EXPECT_EQ(entry.payload["i"], k);
    }
    EXPECT_EQ(log->verify_chain(), (ChainVerdict{true, std::nullopt}));
}

// One thread deferring a flood while others append: every entry is stored once, numbered
// without a gap, each thread's own entries in the order it asked, and no append waits on the
// flood's end (the flood goes on until the appenders are done, or gives up at a cap no fair
// writer comes near).
TEST(AuditLogTest, AppendsBetweenDeferredEntriesKeepOneChain) {
    TempDir dir;
    auto log = open_log(dir.path());
    ASSERT_TRUE(log);
    constexpr int kMinDeferred = 3000, kMaxFlood = 200'000, kAppenders = 4, kPer = 25;
    std::atomic<bool> begun{false}, flooding{true};
    std::atomic<int> appenders_done{0}, during_flood{0};
    int deferred = 0;
    std::thread flood([&] {
        for (; deferred < kMaxFlood && (deferred < kMinDeferred || appenders_done < kAppenders); ++deferred) {
            log->defer(AuditEntryType::EscalationRequested, Json{{"t", -1}, {"i", deferred}});
            if (deferred == 0) begun = true;
        }
        flooding = false;
        log->commit_deferred();
    });
    std::vector<std::thread> pool;
    std::atomic<int> failures{0};
    for (int t = 0; t < kAppenders; ++t)
        pool.emplace_back([&, t] {
            while (!begun) std::this_thread::yield();
            for (int i = 0; i < kPer; ++i) {
                if (!log->append(AuditEntryType::PolicyChange, Json{{"t", t}, {"i", i}})) ++failures;
                if (flooding) ++during_flood;
            }
            ++appenders_done;
        });
    for (auto& th : pool) th.join();
    flood.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(during_flood, kAppenders * kPer) << "the flood deferred " << deferred << " entries";
    const auto entries = log->recent_entries(1'000'000);
    ASSERT_EQ(entries.size(), static_cast<size_t>(deferred + kAppenders * kPer));
    std::map<int, int> next;
    for (size_t k = 0; k < entries.size(); ++k) {
        const auto& entry = entries[entries.size() - 1 - k];
        EXPECT_EQ(entry.seq, k);
        const int t = entry.payload["t"].get<int>();
        EXPECT_EQ(entry.payload["i"].get<int>(), next[t]++) << "thread " << t;
    }
    EXPECT_EQ(log->verify_chain(), (ChainVerdict{true, std::nullopt}));
}

TEST(AuditLogTest, ConcurrentAppendsAreSequentialAndLinked) {
    TempDir dir;
    auto log = open_log(dir.path());
    ASSERT_TRUE(log);
    const int threads = 8, per = 40;
    std::vector<std::thread> pool;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < per; ++i)
                if (!log->append(AuditEntryType::AccessGranted, Json{{"t", t}, {"i", i}})) ++failures;
        });
    for (auto& th : pool) th.join();
    EXPECT_EQ(failures.load(), 0);
    auto all = log->recent_entries(100000);
    ASSERT_EQ(all.size(), static_cast<size_t>(threads * per));
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].seq, all.size() - 1 - i);
        if (i + 1 < all.size()) {
            EXPECT_EQ(all[i].prev_hash, all[i + 1].hash);
        }
    }
    EXPECT_EQ(log->verify_chain(), (ChainVerdict{true, std::nullopt}));
}

TEST(AuditLogTest, RecentEntriesAndExport) {
    TempDir dir;
    auto log = open_log(dir.path(), clock_of({at("2025-03-01T10:20:30.123456Z")}));
    ASSERT_TRUE(log);
    auto empty = log->export_document(200);
    EXPECT_EQ(empty,
              "{\"exported_at\":\"2025-03-01T10:20:30.123456+00:00\",\"chain_valid\":true,\"entry_count\":0,"
              "\"entries\":[],\"export_version\":\"1.0\",\"product\":\"Halvorin Security\",\"compliance_note\":\"This "
              "audit log is SHA-256 hash-chained. Verify integrity with GET /api/v1/audit/verify.\"}");
    for (int i = 0; i < 250; ++i) ASSERT_TRUE(log->append(AuditEntryType::SecurityEvent, Json{{"i", i}}));
    auto r200 = log->recent_entries(200);
    ASSERT_EQ(r200.size(), 200u);
    EXPECT_EQ(r200.front().seq, 249u);
    EXPECT_EQ(r200.back().seq, 50u);
    EXPECT_EQ(log->recent_entries(5).back().seq, 245u);
    EXPECT_TRUE(log->recent_entries(0).empty());
    EXPECT_EQ(log->recent_entries(1000).size(), 250u);

    auto doc = Json::parse(log->export_document(5));
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"exported_at", "chain_valid", "entry_count", "entries", "export_version",
                                              "product", "compliance_note"}));
    EXPECT_EQ(doc["entry_count"], 250);
    EXPECT_EQ(doc["entries"].size(), 250u);
    EXPECT_EQ(doc["entries"][0]["seq"], 249);
    EXPECT_EQ(doc["chain_valid"], true);
}

class TamperTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::have_sqlite3()) GTEST_SKIP() << "the sqlite3 command-line tool is not installed";
        auto log = open_log(dir_.path());
        ASSERT_TRUE(log);
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(log->append(AuditEntryType::ThreatDetected, Json{{"n", i}}));
    }
    fs::path file() const { return dir_.path() / "store.sqlite3"; }
    void sql(const std::string& s) { ASSERT_EQ(test::run_sqlite3(file(), s), 0) << s; }
    TempDir dir_;
};

TEST_F(TamperTest, ChangedByteIsFoundAtItsEntry) {
    // One character of entry 2's payload: "n":2 becomes "n":3.
    sql("UPDATE kv SET value = CAST(replace(CAST(value AS TEXT), '\"n\":2', '\"n\":3') AS BLOB) WHERE key = " +
        key_literal(2));
    auto log = open_log(dir_.path());
    ASSERT_TRUE(log);
    EXPECT_EQ(log->verify_chain(), (ChainVerdict{false, 2}));
    // The listing still shows the altered record.
    auto recent = log->recent_entries(10);
    ASSERT_EQ(recent.size(), 5u);
    EXPECT_EQ(recent[2].payload["n"], 3);
    EXPECT_EQ(Json::parse(log->export_document(200))["chain_valid"], false);
}

TEST_F(TamperTest, ChangedHashIsFoundAtTheEntryAfterIt) {
    sql("UPDATE kv SET value = CAST(replace(CAST(value AS TEXT), '\"hash\":\"', '\"hash\":\"0') AS BLOB) WHERE key = " +
        key_literal(4));
    auto log = open_log(dir_.path());  // the last entry still decodes
    ASSERT_TRUE(log);
    EXPECT_EQ(log->verify_chain(), (ChainVerdict{false, 4}));
}

// A removed entry is named itself, not by the broken link of the entry after it.
TEST_F(TamperTest, RemovedEntryIsNamedItself) {
    sql("DELETE FROM kv WHERE key = " + key_literal(1));
    auto log = open_log(dir_.path());
    ASSERT_TRUE(log);
    EXPECT_EQ(log->verify_chain(), (ChainVerdict{false, 1}));
}

TEST_F(TamperTest, UndecodableEntry) {
    sql("UPDATE kv SET value = CAST('not json' AS BLOB) WHERE key = " + key_literal(3));
    auto log = open_log(dir_.path());
    ASSERT_TRUE(log);
    // Named by its key.
    EXPECT_EQ(log->verify_chain(), (ChainVerdict{false, 3}));
    auto recent = log->recent_entries(3);  // the bad record counts toward the limit
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0].seq, 4u);
    EXPECT_EQ(recent[1].seq, 2u);
    auto doc = Json::parse(log->export_document(0));
    EXPECT_EQ(doc["entry_count"], 4);
    log.reset();

    // As the last records they open like a damaged middle one: the chain goes on from the
    // newest record that reads, after every stored number, and the check still names the first.
    sql("UPDATE kv SET value = CAST('{\"seq\":4}' AS BLOB) WHERE key = " + key_literal(4));
    ::hv::log::Capture cap(true);
    auto reopened = AuditLog::open(dir_.path());
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    const auto warned = cap.find("Audit log's newest records do not read \u2014 kept as they are; the chain continues after them");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("damaged"), "2");
    EXPECT_EQ(*warned[0].field("first_damaged_seq"), "3");
    auto next = (*reopened)->append(AuditEntryType::PolicyChange, Json::object());
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ(next->seq, 5u);
    EXPECT_EQ(next->prev_hash, (*reopened)->recent_entries(10).at(1).hash) << "linked to the newest record that reads";
    EXPECT_EQ((*reopened)->verify_chain(), (ChainVerdict{false, 3}));
}

// Only the newest record cut (a write cut short): the log opens, appends continue after it, and
// the check names it, as it names a damaged middle record.
TEST_F(TamperTest, CutLastRecordIsNamedAndAppendsContinueAfterIt) {
    sql("UPDATE kv SET value = substr(value, 1, length(value) / 2) WHERE key = " + key_literal(4));
    auto log = AuditLog::open(dir_.path());
    ASSERT_TRUE(log) << log.error().to_string();
    EXPECT_EQ((*log)->verify_chain(), (ChainVerdict{false, 4}));
    auto next = (*log)->append(AuditEntryType::PolicyChange, Json::object());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->seq, 5u);
    EXPECT_EQ((*log)->verify_chain(), (ChainVerdict{false, 4}));
}

TEST_F(TamperTest, UnknownEntryTypeDoesNotDecode) {
    sql("UPDATE kv SET value = CAST(replace(CAST(value AS TEXT), 'threat_detected', 'threat_invented') AS BLOB) "
        "WHERE key = " + key_literal(1));
    auto log = open_log(dir_.path());
    ASSERT_TRUE(log);
    EXPECT_EQ(log->verify_chain(), (ChainVerdict{false, 1}));
    EXPECT_EQ(log->recent_entries(10).size(), 4u);
}

TEST_F(TamperTest, FailedWriteIsReportedAndUsesNoNumber) {
    auto log = open_log(dir_.path());
    ASSERT_TRUE(log);
    // Make the store refuse writes while the log is open.
    sql("CREATE TRIGGER refuse BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    auto failed = log->append(AuditEntryType::AccessDenied, Json{{"x", 1}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Failed to write audit entry to store");
    EXPECT_NE(failed.error().to_string().find("disk full"), std::string::npos) << failed.error().to_string();
    {
        log::Capture cap(true);
        log->try_append(AuditEntryType::EscalationRequested, Json{{"x", 2}});
        auto recs = cap.find("Audit log append failed — chain may have a gap (disk full? read-only?)");
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].level, log::Level::Error);
        ASSERT_TRUE(recs[0].field("err"));
        // The whole cause, not only its outermost context; repeats are counted, not each logged.
        EXPECT_EQ(*recs[0].field("err"), failed.error().to_string());
        EXPECT_EQ(*recs[0].field("failed"), "1");
        log->try_append(AuditEntryType::EscalationRequested, Json{{"x", 3}});
        EXPECT_EQ(cap.find("Audit log append failed — chain may have a gap (disk full? read-only?)").size(), 1u);
    }
    sql("DROP TRIGGER refuse;");
    auto ok = log->append(AuditEntryType::EscalationResolved, Json::object());
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->seq, 5u);  // the failed appends took no number
    auto recent = log->recent_entries(2);
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[1].seq, 4u);
    EXPECT_EQ(ok->prev_hash, recent[1].hash);
    EXPECT_EQ(log->verify_chain(), (ChainVerdict{true, std::nullopt}));
}

// An entry of a protective action that the store refuses is held and stored, in the order it
// was asked, with the time it was asked at and ahead of later entries, once the store takes
// writes again; an ordinary append meanwhile is refused and takes no number.
TEST_F(TamperTest, HeldEntriesAreStoredInOrderOnceTheStoreTakesWrites) {
    auto log = open_log(dir_.path());
    ASSERT_TRUE(log);
    log::Capture cap(true);
    sql("CREATE TRIGGER refuse BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    const auto t0 = time::now();
    auto first = log->append_or_hold(AuditEntryType::AccessDenied, Json{{"n", "terminate"}});
    EXPECT_EQ(first.recording, AuditLog::Recording::Held);
    ASSERT_TRUE(first.err);
    EXPECT_NE(first.err->to_string().find("disk full"), std::string::npos) << first.err->to_string();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto t1 = time::now();
    EXPECT_EQ(log->append_or_hold(AuditEntryType::EscalationResolved, Json{{"n", "deny"}}).recording,
              AuditLog::Recording::Held);
    EXPECT_FALSE(log->append(AuditEntryType::AccessGranted, Json{{"n", "refused"}}));
    EXPECT_EQ(log->held_entries(), 2u);
    EXPECT_EQ(log->recent_entries(10).size(), 5u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // a retry that fails keeps them
    EXPECT_EQ(log->held_entries(), 2u);

    sql("DROP TRIGGER refuse;");
    // The writer tries again by itself; a later entry goes after the held ones either way.
    auto later = log->append(AuditEntryType::AccessGranted, Json{{"n", "later"}});
    ASSERT_TRUE(later) << later.error().to_string();
    EXPECT_EQ(later->seq, 7u);
    EXPECT_EQ(log->held_entries(), 0u);
    auto recent = log->recent_entries(3);
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[2].payload["n"], "terminate");
    EXPECT_EQ(recent[2].seq, 5u);
    EXPECT_EQ(recent[1].payload["n"], "deny");
    EXPECT_GE(recent[2].timestamp, t0);
    EXPECT_LT(recent[2].timestamp, t1);
    EXPECT_GE(recent[1].timestamp, t1);
    EXPECT_LT(recent[1].timestamp, later->timestamp - std::chrono::milliseconds(1000));
    EXPECT_EQ(log->verify_chain(), (ChainVerdict{true, std::nullopt}));
    EXPECT_EQ(cap.find("Audit entries held in memory are stored").size(), 1u);
    log.reset();
    // Also after a restart.
    auto reopened = open_log(dir_.path());
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->verify_chain(), (ChainVerdict{true, std::nullopt}));
    EXPECT_EQ(reopened->recent_entries(1)[0].seq, 7u);
}

// The writer stores held entries by itself, and a log closed while the store still refuses them
// says they are lost.
TEST_F(TamperTest, HeldEntriesAreRetriedAndTheirLossIsLogged) {
    {
        auto log = open_log(dir_.path());
        ASSERT_TRUE(log);
        log::Capture cap(true);
        sql("CREATE TRIGGER refuse BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
        EXPECT_EQ(log->append_or_hold(AuditEntryType::AccessDenied, Json{{"n", 1}}).recording,
                  AuditLog::Recording::Held);
        sql("DROP TRIGGER refuse;");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (log->held_entries() != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(log->held_entries(), 0u);
        EXPECT_EQ(log->recent_entries(1)[0].payload["n"], 1);

        sql("CREATE TRIGGER refuse BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
        EXPECT_EQ(log->append_or_hold(AuditEntryType::AccessDenied, Json{{"n", 2}}).recording,
                  AuditLog::Recording::Held);
        log.reset();
        auto lost = cap.find("Audit entries held in memory are lost: the store never took them");
        ASSERT_EQ(lost.size(), 1u);
        EXPECT_EQ(*lost[0].field("entries"), "1");
    }
    sql("DROP TRIGGER refuse;");
    auto log = open_log(dir_.path());
    ASSERT_TRUE(log);
    EXPECT_EQ(log->recent_entries(1)[0].seq, 5u);
    EXPECT_EQ(log->verify_chain(), (ChainVerdict{true, std::nullopt}));
}

TEST_F(TamperTest, HandMadeGapIsNamedByItsFirstMissingNumber) {
    // The last entry moved from 4 to 6, its link left intact.
    sql("UPDATE kv SET key = " + key_literal(6) +
        ", value = CAST(replace(CAST(value AS TEXT), '\"seq\":4', '\"seq\":6') AS BLOB) WHERE key = " + key_literal(4));
    auto log = open_log(dir_.path());
    ASSERT_TRUE(log);
    EXPECT_EQ(log->verify_chain(), (ChainVerdict{false, 4}));
    // The log continues after it.
    auto next = log->append(AuditEntryType::DaemonStart, Json::object());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->seq, 7u);
}

TEST(AuditLogCrash, KilledWriterLeavesAVerifiableChain) {
    TempDir dir;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        auto log = AuditLog::open(dir.path());
        if (!log) _exit(2);
        for (int i = 0; i < 10000; ++i) {
            if (!(*log)->append(AuditEntryType::SecurityEvent, Json{{"i", i}, {"pad", std::string(200, 'p')}})) _exit(3);
            if (i == 200) {
                char c = 'x';
                if (write(fds[1], &c, 1) != 1) _exit(4);
            }
        }
        _exit(0);
    }
    close(fds[1]);
    char c = 0;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    close(fds[0]);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child finished before it was killed";

    auto log = open_log(dir.path());
    ASSERT_TRUE(log);
    EXPECT_EQ(log->verify_chain(), (ChainVerdict{true, std::nullopt}));
    auto last = log->recent_entries(1);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_GE(last[0].seq, 200u);
    auto next = log->append(AuditEntryType::DaemonStart, Json::object());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->seq, last[0].seq + 1);
    EXPECT_EQ(next->prev_hash, last[0].hash);
    EXPECT_EQ(log->verify_chain(), (ChainVerdict{true, std::nullopt}));
}

class AuditTempDir : public ::testing::Test {
protected:
    hv::test::TempTmpdir tmp_;
};

TEST_F(AuditTempDir, TemporaryLogIsFreshAndPrivate) {
    auto t = at("2025-03-01T10:20:30.000000123Z");
    auto log = AuditLog::open_temp(clock_of({t}));
    ASSERT_TRUE(log) << log.error().to_string();
    fs::path want = tmp_.path() / ("halvorin-audit-" + std::to_string(time::unix_nanos(t)));
    EXPECT_EQ((*log)->path(), want);
    struct stat st {};
    ASSERT_EQ(::lstat(want.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto e = (*log)->append(AuditEntryType::DaemonStart, Json::object());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->seq, 0u);
    EXPECT_EQ(e->timestamp, t);

    EXPECT_EQ(AuditLog::temp_dir_for(at("1969-12-31T23:59:59Z")), tmp_.path() / "halvorin-audit-0");
}

TEST_F(AuditTempDir, SymlinkedDirectoryIsRefused) {
    TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), tmp_.path() / "halvorin-audit");
    auto log = AuditLog::open(tmp_.path() / "halvorin-audit");
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().message(), "Failed to open audit log at " + (tmp_.path() / "halvorin-audit").string());
    EXPECT_NE(log.error().to_string().find("symbolic link"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(AuditTempDir, DirectoryOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a directory owned by another user";
    fs::path d = tmp_.path() / "halvorin-audit";
    fs::create_directory(d);
    ::chmod(d.c_str(), 0700);
    ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
    auto log = AuditLog::open(d);
    ASSERT_FALSE(log);
    EXPECT_NE(log.error().to_string().find("another user"), std::string::npos) << log.error().to_string();
}

namespace hv::audit {
namespace {

// What starts that fell back to temporary logs wrote joins the persistent log, marked as
// recovered, in order; a temporary log still open (another daemon's) or one that does not read
// whole is left where it is, the latter named in a WARN.
TEST(AuditRecovery, TemporaryLogsJoinThePersistentLogMarkedAsRecovered) {
    test::TempTmpdir tmp;
    test::TempDir persistent("hv-audit-persistent");
    fs::path recovered_path;
    {
        auto temp = AuditLog::open_temp();
        ASSERT_TRUE(temp) << temp.error().to_string();
        recovered_path = (*temp)->path();
        for (int i = 0; i < 3; ++i) {
            Json p = Json::object();
            p["n"] = i;
            ASSERT_TRUE((*temp)->append(AuditEntryType::EscalationRequested, std::move(p)));
        }
    }
    auto busy = AuditLog::open_temp();
    ASSERT_TRUE(busy);
    ASSERT_NE((*busy)->path(), recovered_path);
    ASSERT_TRUE((*busy)->append(AuditEntryType::PolicyChange, Json::object()));
    const fs::path garbage = tmp.path() / "halvorin-audit-5";
    fs::create_directory(garbage);
    ::chmod(garbage.c_str(), 0700);
    test::write_file(garbage / "store.sqlite3", std::string(8192, 'z'));

    auto log = AuditLog::open(persistent.path() / "audit");
    ASSERT_TRUE(log);
    ASSERT_TRUE((*log)->append(AuditEntryType::DaemonStart, Json::object()));
    ::hv::log::Capture cap(true);
    EXPECT_EQ((*log)->recover_temp_logs(), 3u);
    auto entries = (*log)->recent_entries(10);
    ASSERT_EQ(entries.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        const AuditEntry& e = entries[static_cast<size_t>(2 - i)];
        EXPECT_EQ(e.entry_type, AuditEntryType::EscalationRequested);
        EXPECT_EQ(e.payload["n"], i);
        EXPECT_EQ(e.payload["recovered_from"], recovered_path.string());
        EXPECT_EQ(e.payload["recovered_seq"], i);
        EXPECT_TRUE(e.payload["recovered_at"].is_string());
    }
    EXPECT_EQ((*log)->verify_chain(), (ChainVerdict{true, std::nullopt}));
    EXPECT_FALSE(fs::exists(recovered_path));
    EXPECT_TRUE(fs::exists((*busy)->path()));
    EXPECT_TRUE(fs::exists(garbage / "store.sqlite3"));
    const auto named = cap.find("Temporary audit log not recovered \u2014 its entries stay where they are");
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(*named[0].field("path"), garbage.string());
    EXPECT_EQ(cap.find("Audit entries of a temporary log recovered into the persistent log").size(), 1u);
    // Nothing is recovered twice.
    EXPECT_EQ((*log)->recover_temp_logs(), 0u);
}

}  // namespace
}  // namespace hv::audit
