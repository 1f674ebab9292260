// Store and audit log throughput, beside the raw SQLite insert rate under the same settings.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "audit/audit.hpp"
#include "store/store.hpp"
#include "support/temp.hpp"

namespace fs = std::filesystem;
using namespace hv;

namespace {

// About the size of a stored security event.
const std::string kValue = std::string(320, 'e');

audit::Json sample_payload(int64_t i) {
    return audit::Json{{"kind", "file_open"},
                       {"pid", 4242},
                       {"process", "claude"},
                       {"target", "/home/user/project/src/main.rs"},
                       {"allowed", false},
                       {"reason", "Sensitive path access"},
                       {"n", i}};
}

void BM_TreeInsert(benchmark::State& state) {
    test::TempDir dir{"hv-store-bench"};
    store::Options opt;
    opt.sync = state.range(0) ? store::Sync::Full : store::Sync::Normal;
    opt.page_size = static_cast<int>(state.range(1));
    auto db = store::Db::open(dir.path() / "db", opt);
    auto tree = db->open_tree("events");
    uint64_t i = 0;
    for (auto _ : state) {
        auto r = tree->insert(store::be64(i++), kValue);
        if (!r) state.SkipWithError(r.error().to_string().c_str());
    }
    state.SetItemsProcessed(static_cast<int64_t>(i));
}
BENCHMARK(BM_TreeInsert)->ArgNames({"full", "page"})->ArgsProduct({{0, 1}, {4096, 16384}})->UseRealTime();

void BM_TreeUpdate(benchmark::State& state) {
    test::TempDir dir{"hv-store-bench"};
    auto db = store::Db::open(dir.path() / "db");
    auto tree = db->open_tree("sessions");
    uint64_t i = 0;
    for (auto _ : state) {
        auto r = tree->update(store::be64(i++ % 64), [](std::optional<std::string_view> cur) {
            return std::optional<std::string>(cur ? std::string(*cur) : kValue);
        });
        if (!r) state.SkipWithError(r.error().to_string().c_str());
    }
    state.SetItemsProcessed(static_cast<int64_t>(i));
}
BENCHMARK(BM_TreeUpdate)->UseRealTime();

void BM_TreeGet(benchmark::State& state) {
    test::TempDir dir{"hv-store-bench"};
    auto db = store::Db::open(dir.path() / "db");
    auto tree = db->open_tree("events");
    store::Batch b;
    for (uint64_t i = 0; i < 10000; ++i) b.insert(*tree, store::be64(i), kValue);
    (void)db->apply(b);
    uint64_t i = 0;
    for (auto _ : state) {
        auto r = tree->get(store::be64((i++ * 7919) % 10000));
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(static_cast<int64_t>(i));
}
BENCHMARK(BM_TreeGet)->UseRealTime();

void BM_TreeScan(benchmark::State& state) {
    test::TempDir dir{"hv-store-bench"};
    auto db = store::Db::open(dir.path() / "db");
    auto tree = db->open_tree("events");
    store::Batch b;
    for (uint64_t i = 0; i < 100000; ++i) b.insert(*tree, store::be64(i), kValue);
    (void)db->apply(b);
    int64_t rows = 0;
    for (auto _ : state) {
        auto c = tree->iter(store::Range::all(), store::Order::Descending);
        for (;;) {
            auto e = c.next();
            if (!e || !*e) break;
            ++rows;
        }
    }
    state.SetItemsProcessed(rows);
}
BENCHMARK(BM_TreeScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AuditAppend(benchmark::State& state) {
    test::TempDir dir{"hv-store-bench"};
    auto log = audit::AuditLog::open(dir.path() / "audit");
    int64_t i = 0;
    for (auto _ : state) {
        auto r = (*log)->append(audit::AuditEntryType::SecurityEvent, sample_payload(i++));
        if (!r) state.SkipWithError(r.error().to_string().c_str());
    }
    state.SetItemsProcessed(i);
}
BENCHMARK(BM_AuditAppend)->UseRealTime();

// A chain of 100,000 entries, written in one batch the way append writes them one by one.
void BM_AuditVerify100k(benchmark::State& state) {
    test::TempDir dir{"hv-store-bench"};
    const uint64_t n = 100000;
    {
        auto db = store::Db::open(dir.path() / "audit");
        auto tree = db->default_tree();
        store::Batch batch;
        std::string prev;
        auto t = time::now();
        for (uint64_t seq = 0; seq < n; ++seq) {
            audit::AuditEntry e;
            e.seq = seq;
            e.timestamp = t + std::chrono::microseconds(seq * 1237);
            e.entry_type = audit::AuditEntryType::SecurityEvent;
            e.payload = sample_payload(static_cast<int64_t>(seq));
            e.prev_hash = prev;
            e.hash = audit::compute_hash(seq, time::format_offset(e.timestamp), "security_event",
                                         audit::render_compact(e.payload), prev);
            prev = e.hash;
            batch.insert(*tree, store::be64(seq), e.to_json());
        }
        (void)db->apply(batch);
    }
    auto log = audit::AuditLog::open(dir.path() / "audit");
    for (auto _ : state) {
        auto v = (*log)->verify_chain();
        if (!v.valid) state.SkipWithError("chain not valid");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_AuditVerify100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Plain SQLite: the same schema and settings, one prepared INSERT per transaction.
void BM_RawSqliteInsert(benchmark::State& state) {
    test::TempDir dir{"hv-store-bench"};
    sqlite3* db = nullptr;
    sqlite3_open((dir.path() / "raw.sqlite3").c_str(), &db);
    std::string page = "PRAGMA page_size=" + std::to_string(state.range(1)) + ";";
    sqlite3_exec(db, page.c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA auto_vacuum=INCREMENTAL; PRAGMA journal_mode=WAL;", nullptr,
                 nullptr, nullptr);
    sqlite3_exec(db, state.range(0) ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE kv(tree INTEGER NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL, "
                 "PRIMARY KEY(tree, key)) WITHOUT ROWID",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *ins = nullptr, *begin = nullptr, *commit = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO kv VALUES(1, ?1, ?2)", -1, &ins, nullptr);
    sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
    sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
    uint64_t i = 0;
    for (auto _ : state) {
        std::string key = store::be64(i++);
        sqlite3_step(begin);
        sqlite3_reset(begin);
        sqlite3_bind_blob(ins, 1, key.data(), 8, SQLITE_STATIC);
        sqlite3_bind_blob(ins, 2, kValue.data(), static_cast<int>(kValue.size()), SQLITE_STATIC);
        if (sqlite3_step(ins) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
        sqlite3_reset(ins);
        sqlite3_step(commit);
        sqlite3_reset(commit);
    }
    sqlite3_finalize(ins);
    sqlite3_finalize(begin);
    sqlite3_finalize(commit);
    sqlite3_close(db);
    state.SetItemsProcessed(static_cast<int64_t>(i));
}
BENCHMARK(BM_RawSqliteInsert)->ArgNames({"full", "page"})->ArgsProduct({{0, 1}, {4096, 16384}})->UseRealTime();

}  // namespace
