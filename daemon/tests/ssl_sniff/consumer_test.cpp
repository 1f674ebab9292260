// The capture consumer on synthetic ring records: a scripted ring, a clock the test moves, and a
// recorder in place of the fragment processing (or the real one, for the idle expiry).
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "proxy/sse.hpp"
#include "ssl_sniff/bpf/ssl_event.h"
#include "ssl_sniff/consumer.hpp"
#include "support/runtime.hpp"

namespace hv::ssl_sniff {
namespace {

using Clock = CaptureConsumer::Clock;

constexpr uint32_t kAgentPid = 5150;
constexpr uint32_t kOwnPid = 777;

struct RecordSpec {
    uint32_t pid = kAgentPid;
    uint8_t dir = 1;
    std::string data = "POST /v1/messages HTTP/1.1\r\nhost: api.anthropic.com\r\n\r\n";
    std::string comm = "claude";
    uint64_t ssl = 0x7f00aa10;
    uint64_t buf = 0x55d0c0de;
    std::optional<uint32_t> len;  // the header's len when it differs from data.size()
    size_t size = 16'456;         // the record's size in the ring
};

std::string make_record(const RecordSpec& s) {
    auto e = std::make_unique<hv_ssl_event>();
    std::memset(e.get(), 0, sizeof *e);
    e->pid = s.pid;
    e->tid = s.pid + 1;
    e->len = s.len ? *s.len : static_cast<uint32_t>(s.data.size());
    e->total_len = static_cast<uint32_t>(s.data.size());
    e->dir = s.dir;
    e->ssl_ptr = s.ssl;
    e->buf_ptr = s.buf;
    std::memcpy(e->comm, s.comm.data(), std::min(s.comm.size(), sizeof e->comm));
    std::memcpy(e->data, s.data.data(), std::min(s.data.size(), sizeof e->data));
    std::string bytes(reinterpret_cast<const char*>(e.get()), sizeof *e);
    bytes.resize(s.size);
    return bytes;
}

class ScriptedRing : public ebpf_loader::RingReader {
public:
    int consume(const std::function<bool(std::span<const uint8_t>)>& on_record) override {
        int n = 0;
        while (!waiting.empty()) {
            const std::string r = std::move(waiting.front());
            waiting.pop_front();
            ++n;
            if (!on_record(std::span(reinterpret_cast<const uint8_t*>(r.data()), r.size()))) break;
        }
        return n;
    }
    int poll_fd() const override { return -1; }
    std::deque<std::string> waiting;
};

struct Seen {
    uint32_t pid;
    uint32_t tid;
    uint64_t ssl;
    std::string comm;
    std::string data;
    uint8_t dir;
};

async::Task<void> note_fragment(std::shared_ptr<std::vector<Seen>> seen, SslFragment f) {
    seen->push_back({f.pid, f.tid, f.ssl, std::string(f.comm), std::string(f.data), f.direction});
    co_return;
}

class ConsumerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto [tx, rx] = async::make_queue<SecurityEvent>(rt.executor(), 16);
        events_rx = std::move(rx);
        services->events = tx;
        services->connections = std::make_shared<ConnectionTable>();
        services->reassembler = std::make_shared<sse::SseReassembler>();
        make_consumer(true);
    }

    void make_consumer(bool recorded) {
        auto r = std::make_unique<ScriptedRing>();
        ring = r.get();
        CaptureConsumer::Options o;
        o.own_pid = kOwnPid;
        o.now = [clock = clock] { return *clock; };
        if (recorded) o.handle = [seen = seen](const SslFragment& f) { return note_fragment(seen, f); };
        consumer = std::make_unique<CaptureConsumer>(nullptr, std::move(r), nullptr, services, std::move(o));
    }

    void push(const RecordSpec& s, int times = 1) {
        for (int i = 0; i < times; ++i) ring->waiting.push_back(make_record(s));
    }
    size_t batch() { return rt.run(consumer->run_batch()); }

    // A consumer over `counters` whose reports of lost records go to the vector returned.
    std::shared_ptr<std::vector<uint64_t>> consume_with_counters(std::unique_ptr<DebugCounters> counters) {
        auto reported = std::make_shared<std::vector<uint64_t>>();
        CaptureConsumer::Options o;
        o.own_pid = kOwnPid;
        o.now = [clock = clock] { return *clock; };
        o.on_records_lost = [reported](uint64_t lost) { reported->push_back(lost); };
        consumer = std::make_unique<CaptureConsumer>(nullptr, std::make_unique<ScriptedRing>(), std::move(counters),
                                                     services, std::move(o));
        return reported;
    }

    test::TestRuntime rt;
    std::shared_ptr<CaptureServices> services = std::make_shared<CaptureServices>();
    async::Receiver<SecurityEvent> events_rx;
    std::shared_ptr<Clock::time_point> clock = std::make_shared<Clock::time_point>(std::chrono::hours(1000));
    std::shared_ptr<std::vector<Seen>> seen = std::make_shared<std::vector<Seen>>();
    ScriptedRing* ring = nullptr;
    std::unique_ptr<CaptureConsumer> consumer;
    log::Capture logs{true};
};

TEST_F(ConsumerTest, TakesAtMost512RecordsPerBatch) {
    push({}, 600);
    EXPECT_EQ(batch(), 512u);
    EXPECT_EQ(seen->size(), 512u);
    EXPECT_EQ(ring->waiting.size(), 88u);
    EXPECT_EQ(batch(), 88u);
    EXPECT_EQ(seen->size(), 600u);
    EXPECT_EQ(batch(), 0u);
}

TEST_F(ConsumerTest, HandsOverTheRecordFields) {
    push({.pid = 4242, .dir = 0, .data = "HTTP/1.1 200 OK\r\n\r\n", .comm = "node", .ssl = 0xabc});
    batch();
    ASSERT_EQ(seen->size(), 1u);
    const auto& s = (*seen)[0];
    EXPECT_EQ(s.pid, 4242u);
    EXPECT_EQ(s.tid, 4243u);
    EXPECT_EQ(s.ssl, 0xabcu);
    EXPECT_EQ(s.comm, "node");
    EXPECT_EQ(s.data, "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(s.dir, 0);
}

TEST_F(ConsumerTest, RejectsShortEmptyAndOverlongRecords) {
    push({.size = 100});
    push({.size = 16'455});
    push({.data = "", .len = 0});
    push({.data = "x", .len = 16'385});
    EXPECT_EQ(batch(), 4u);
    EXPECT_TRUE(seen->empty());
    // Short records are not counted; an empty or over-long one only as raw.
    EXPECT_EQ(consumer->stats().raw, 2u);
    EXPECT_EQ(consumer->stats().processed, 0u);
    // Until a record is processed, each one logs its size.
    auto first = logs.find("First ring buffer item");
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(*first[0].field("ringbuf_item_len"), "100");
    EXPECT_EQ(*first[0].field("expected"), "16456");
    EXPECT_EQ(*first[1].field("ringbuf_item_len"), "16455");

    push({});
    push({});
    batch();
    EXPECT_EQ(logs.find("First ring buffer item").size(), 5u);
    EXPECT_EQ(consumer->stats().processed, 2u);
}

TEST_F(ConsumerTest, AcceptsTheLargestRecord) {
    push({.data = std::string(16'384, 'a')});
    batch();
    ASSERT_EQ(seen->size(), 1u);
    EXPECT_EQ((*seen)[0].data.size(), 16'384u);
}

TEST_F(ConsumerTest, DropsTheDaemonsOwnRecords) {
    push({.pid = kOwnPid});
    push({.pid = kAgentPid});
    batch();
    ASSERT_EQ(seen->size(), 1u);
    EXPECT_EQ((*seen)[0].pid, kAgentPid);
    EXPECT_EQ(consumer->stats().processed, 1u);
}

TEST_F(ConsumerTest, CountsDirectionsBinaryAndRequestStarts) {
    push({.dir = 1});                                      // a request start
    push({.dir = 1, .data = "{\"model\":\"x\"}"});         // a body
    push({.dir = 1, .data = std::string("GET \xff\xfe", 6)});  // not UTF-8
    push({.dir = 0, .data = "GET / HTTP/1.1\r\n\r\n"});    // inbound: no request start
    push({.dir = 7, .data = "HTTP/1.1 200 OK\r\n\r\n"});   // any other direction reads
    batch();
    const auto& st = consumer->stats();
    EXPECT_EQ(st.processed, 5u);
    EXPECT_EQ(st.writes, 3u);
    EXPECT_EQ(st.reads, 2u);
    EXPECT_EQ(st.binary, 1u);
    EXPECT_EQ(st.http_starts, 1u);
    EXPECT_EQ(seen->size(), 5u);  // binary data is handed over too
}

TEST_F(ConsumerTest, DetailLinesForTheFirst50ThenStatsEvery1000) {
    push({}, 1000);
    batch();
    batch();
    auto detail = logs.find("SSL fragment");
    ASSERT_EQ(detail.size(), 50u);
    EXPECT_EQ(*detail[49].field("count"), "50");
    auto stats = logs.find("SSL capture stats");
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(*stats[0].field("total"), "1000");
    EXPECT_EQ(*stats[0].field("writes"), "1000");
    EXPECT_EQ(*stats[0].field("reads"), "0");
    EXPECT_EQ(*stats[0].field("binary"), "0");
    EXPECT_EQ(*stats[0].field("http_starts"), "1000");
    EXPECT_EQ(*stats[0].field("active_conns"), "0");
    EXPECT_EQ(*stats[0].field("llm_streams"), "0");
}

TEST_F(ConsumerTest, DetailLineFields) {
    push({.pid = 31337, .dir = 0, .data = "HTTP/1.1 200 OK\r\n", .comm = "claude", .ssl = 0xdeadbeef0, .buf = 0x1f});
    push({.dir = 1, .data = std::string("\x16\x03\x01\xff", 4), .comm = std::string("cl\xffude", 6)});
    batch();
    auto detail = logs.find("SSL fragment");
    ASSERT_EQ(detail.size(), 2u);
    const auto& d = detail[0];
    EXPECT_EQ(*d.field("count"), "1");
    EXPECT_EQ(*d.field("pid"), "31337");
    EXPECT_EQ(*d.field("dir"), "R");
    EXPECT_EQ(*d.field("len"), "17");
    EXPECT_EQ(*d.field("total_len"), "17");
    EXPECT_EQ(*d.field("buf_ptr"), "0x1f");
    EXPECT_EQ(*d.field("ssl_ptr"), "0xdeadbeef0");
    EXPECT_EQ(*d.field("comm"), "claude");
    EXPECT_EQ(*d.field("hex"), "48 54 54 50 2f 31 2e 31 20 32 30 30 20 4f 4b 0d 0a");
    EXPECT_EQ(*d.field("is_http"), "false");
    EXPECT_EQ(*d.field("preview"), "HTTP/1.1 200 OK\r\n");

    const auto& b = detail[1];
    EXPECT_EQ(*b.field("dir"), "W");
    EXPECT_EQ(*b.field("comm"), "cl\xEF\xBF\xBDude");
    EXPECT_EQ(*b.field("preview"), "<binary>");
    EXPECT_EQ(*b.field("is_http"), "false");
    EXPECT_EQ((*seen)[1].comm, "cl\xEF\xBF\xBDude");
}

TEST_F(ConsumerTest, DetailLineHidesCredentials) {
    const std::string key = "sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH";
    push({.data = "POST /v1/messages HTTP/1.1\r\nx-api-key: " + key + "\r\nhost: api.anthropic.com\r\n\r\n"});
    push({.data = "Authorization: Bearer " + key + "\r\n"});
    batch();
    auto detail = logs.find("SSL fragment");
    ASSERT_EQ(detail.size(), 2u);
    for (const auto& d : detail) {
        EXPECT_EQ(d.field("preview")->find("abcdefghijklmnop"), std::string::npos) << *d.field("preview");
        EXPECT_EQ(d.line.find("abcdefghijklmnop"), std::string::npos) << d.line;
    }
    // The hex of the first 32 bytes comes from the masked text too ("sk-ant-api" is hidden).
    EXPECT_EQ(detail[1].field("hex")->find("73 6b 2d 61 6e 74 2d 61 70 69"), std::string::npos) << *detail[1].field("hex");
    EXPECT_EQ(detail[1].field("hex")->substr(0, 14), "41 75 74 68 6f");  // "Autho"
    // The fragment processing still gets the text as captured.
    EXPECT_NE((*seen)[0].data.find(key), std::string::npos);
}

TEST_F(ConsumerTest, ReportsOnlyAfterMoreThan30Seconds) {
    EXPECT_FALSE(consumer->report_if_due());
    *clock += std::chrono::seconds(30);
    EXPECT_FALSE(consumer->report_if_due());
    *clock += std::chrono::milliseconds(1);
    EXPECT_TRUE(consumer->report_if_due());
    auto periodic = logs.find("SSL sniff periodic stats");
    ASSERT_EQ(periodic.size(), 1u);
    EXPECT_EQ(*periodic[0].field("raw_events"), "0");
    EXPECT_FALSE(logs.contains("BPF debug counters"));  // no counter map handed over
    EXPECT_FALSE(consumer->report_if_due());
}

TEST_F(ConsumerTest, PeriodicStatsCountTheConnectionsTheTableDropped) {
    for (uint64_t i = 0; i < 70; ++i)
        services->connections->with_entry_or_create({kAgentPid, i}, "claude", kAgentPid, *clock, [](ConnectionBuffer&) {});
    *clock += std::chrono::seconds(31);
    ASSERT_TRUE(consumer->report_if_due());
    auto periodic = logs.find("SSL sniff periodic stats");
    ASSERT_EQ(periodic.size(), 1u);
    ASSERT_TRUE(periodic[0].field("evicted"));
    EXPECT_EQ(*periodic[0].field("evicted"), "6");
}

// The connections of a process that has ended go within 2 s, a stream it left open is finished as
// an idle one is, and a live process keeps its own.
TEST_F(ConsumerTest, ConnectionsOfEndedProcessesGoWithinTwoSeconds) {
    CaptureConsumer::Options o;
    o.own_pid = kOwnPid;
    o.now = [clock = clock] { return *clock; };
    o.ended = [](uint32_t pid) { return pid == 500; };
    consumer = std::make_unique<CaptureConsumer>(nullptr, std::make_unique<ScriptedRing>(), nullptr, services, std::move(o));
    for (uint64_t i = 0; i < 3; ++i)
        services->connections->with_entry_or_create({500, i}, "claude", 500, *clock, [&](ConnectionBuffer& b) {
            b.request_body.assign(1000, 'x');
            if (i == 0) b.begin_exchange("ssl-500-0-0", sse::LlmProvider::Anthropic, "a:/", *clock);
        });
    services->connections->with_entry_or_create({501, 7}, "claude", 501, *clock, [](ConnectionBuffer&) {});
    EXPECT_FALSE(consumer->sweep_ended_if_due());
    EXPECT_EQ(services->connections->size(), 4u);
    *clock += std::chrono::seconds(2);
    EXPECT_TRUE(consumer->sweep_ended_if_due());
    EXPECT_EQ(services->connections->size(), 1u);
    EXPECT_TRUE(services->connections->with_entry({501, 7}, [](ConnectionBuffer&) { return true; }));
    EXPECT_LT(services->connections->counts().bytes, 1000u) << "the ended process's bodies are still counted";
    EXPECT_FALSE(consumer->sweep_ended_if_due());
}

class FixedCounters : public DebugCounters {
public:
    uint64_t sum(uint32_t index) const override { return index < 6 ? 10 + index : 99; }
};

TEST_F(ConsumerTest, ReportsTheDebugCounters) {
    CaptureConsumer::Options o;
    o.own_pid = kOwnPid;
    o.now = [clock = clock] { return *clock; };
    consumer = std::make_unique<CaptureConsumer>(nullptr, std::make_unique<ScriptedRing>(),
                                                 std::make_unique<FixedCounters>(), services, std::move(o));
    *clock += std::chrono::seconds(31);
    consumer->report_if_due();
    auto c = logs.find("BPF debug counters");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(*c[0].field("write_enter"), "10");
    EXPECT_EQ(*c[0].field("read_len_le0"), "15");
    EXPECT_EQ(c[0].fields.size(), 6u);
}

// The probes' ring-full and unreadable-buffer counters, as the object keeps them: every record it
// could not write.
class RingFullCounter : public DebugCounters {
public:
    explicit RingFullCounter(std::shared_ptr<uint64_t> full, std::shared_ptr<uint64_t> unreadable = nullptr)
        : full_(std::move(full)), unreadable_(std::move(unreadable)) {}
    uint64_t sum(uint32_t index) const override {
        if (index == HV_SSL_CNT_RING_FULL) return *full_;
        if (index == HV_SSL_CNT_COPY_FAILED && unreadable_) return *unreadable_;
        return 0;
    }

private:
    std::shared_ptr<uint64_t> full_, unreadable_;
};

// Lost records are never silent: each period that the counter grew gives a warning with the
// records lost since the period before, and the figure health reads.
TEST_F(ConsumerTest, RecordsLostToAFullRingAreWarnedEachPeriodTheyGrow) {
    auto full = std::make_shared<uint64_t>(0);
    const auto reported = consume_with_counters(std::make_unique<RingFullCounter>(full));
    for (uint64_t total : {0u, 10'300u, 10'300u, 10'342u}) {
        *full = total;
        *clock += std::chrono::seconds(31);
        ASSERT_TRUE(consumer->report_if_due());
    }
    const auto lost = logs.find("SSL capture ring full — records lost");
    ASSERT_EQ(lost.size(), 2u);
    EXPECT_EQ(lost[0].level, log::Level::Warn);
    EXPECT_EQ(*lost[0].field("lost"), "10300");
    EXPECT_EQ(*lost[1].field("lost"), "42");
    EXPECT_EQ(*reported, (std::vector<uint64_t>{0, 10'300, 0, 42}));
}

// A record lost because the caller's buffer could not be read (a thread that dropped the page
// before the call returned) is reported like one lost to a full ring: its own warning, and the
// figure health reads, with both kinds added up.
TEST_F(ConsumerTest, RecordsLostToAnUnreadableBufferAreWarnedAndCountForHealth) {
    auto full = std::make_shared<uint64_t>(0);
    auto unreadable = std::make_shared<uint64_t>(0);
    const auto reported = consume_with_counters(std::make_unique<RingFullCounter>(full, unreadable));
    const std::pair<uint64_t, uint64_t> totals[] = {{0, 3}, {0, 3}, {5, 10}};
    for (const auto& [f, u] : totals) {
        *full = f;
        *unreadable = u;
        *clock += std::chrono::seconds(31);
        ASSERT_TRUE(consumer->report_if_due());
    }
    const auto lost = logs.find("SSL capture could not read the plaintext — records lost");
    ASSERT_EQ(lost.size(), 2u);
    EXPECT_EQ(lost[0].level, log::Level::Warn);
    EXPECT_EQ(*lost[0].field("lost"), "3");
    EXPECT_EQ(*lost[1].field("lost"), "7");
    EXPECT_EQ(logs.find("SSL capture ring full — records lost").size(), 1u);
    EXPECT_EQ(*reported, (std::vector<uint64_t>{3, 0, 12}));
}

TEST_F(ConsumerTest, IdleExpiryAt61WholeSeconds) {
    auto open = [&](uint64_t ssl, Clock::time_point last, bool stream) {
        const std::string conn_id = "ssl-" + std::to_string(ssl);
        services->connections->with_entry_or_create({kAgentPid, ssl}, "claude", kAgentPid, last,
                                                    [&](ConnectionBuffer& b) {
                                                        b.conn_id = conn_id;
                                                        b.stream_active = stream;
                                                    });
        if (stream) services->reassembler->start_stream(conn_id, sse::LlmProvider::Anthropic);
    };
    *clock += std::chrono::seconds(31);
    const auto report = *clock;
    open(1, report - std::chrono::seconds(61), true);            // idle 61 s with an open stream
    open(2, report - std::chrono::seconds(61), false);           // idle 61 s, no stream
    open(3, report - std::chrono::milliseconds(60'900), true);   // idle 60.9 s: kept

    ASSERT_TRUE(consumer->report_if_due());
    EXPECT_EQ(services->connections->size(), 1u);
    EXPECT_TRUE(services->connections->with_entry({kAgentPid, 3}, [](ConnectionBuffer&) {}));
    auto timeouts = logs.find("LLM response captured (connection timeout)");
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(*timeouts[0].field("pid"), std::to_string(kAgentPid));
    auto ev = events_rx.try_receive();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, EventKind::LlmResponse);
    EXPECT_EQ(ev->pid, kAgentPid);
    EXPECT_FALSE(events_rx.try_receive());
    EXPECT_EQ(services->reassembler->stream_count(), 1u);
}

TEST_F(ConsumerTest, StatsLineCountsConnectionsAndStreams) {
    services->connections->with_entry_or_create({1, 1}, "claude", 1, *clock,
                                                [](ConnectionBuffer& b) { b.stream_active = true; });
    services->connections->with_entry_or_create({1, 2}, "claude", 1, *clock, [](ConnectionBuffer&) {});
    push({}, 2000);
    for (int i = 0; i < 4; ++i) batch();
    auto stats = logs.find("SSL capture stats");
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_EQ(*stats[1].field("total"), "2000");
    EXPECT_EQ(*stats[1].field("active_conns"), "2");
    EXPECT_EQ(*stats[1].field("llm_streams"), "1");
}

}  // namespace
}  // namespace hv::ssl_sniff
