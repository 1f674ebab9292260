// The TLS capture's connection table and the request-head facts read from a first fragment.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ssl_sniff/connection.hpp"
#include "support/key_pieces.hpp"
#include "support/compress.hpp"

namespace hv::ssl_sniff {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionBuffer::Clock;

TEST(MakeConnId, DecimalPidLowerHexPointerMillis) {
    EXPECT_EQ(make_conn_id(4242, 0x55aa10, 1700000000123), "ssl-4242-55aa10-1700000000123");
    EXPECT_EQ(make_conn_id(1, 0, 0), "ssl-1-0-0");
    EXPECT_EQ(make_conn_id(7, 0xDEADBEEFCAFEULL, 5), "ssl-7-deadbeefcafe-5");
}

TEST(ParseRequestHead, PathHostAndBodyOffset) {
    struct Case {
        std::string_view in;
        bool ok;
        std::string_view path, host;
        size_t body_offset;
    };
    const Case cases[] = {
        {"POST /v1/messages HTTP/1.1\r\nhost: api.anthropic.com\r\n\r\n{}", true, "/v1/messages",
         "api.anthropic.com", 55},
        {"GET /x HTTP/1.1\r\nHost:  h:8443 \r\nHOST: other\r\n\r\n", true, "/x", "h:8443", 48},
        {"GET \r\nX-Host: no\r\n\r\n", true, "/", "", 20},
        {"POST /a HTTP/1.1\nhost: bare-lf\n\r\n\r\n", true, "/a", "bare-lf", 35},
        {"POST /v1/messages HTTP/1.1\r\nhost: api.openai.com\r\n", false, "", "", 0},
        {"post /x HTTP/1.1\r\n\r\n", false, "", "", 0},
        {"\x16\x03\x01\r\n\r\n", false, "", "", 0},
    };
    for (const auto& c : cases) {
        const auto head = parse_request_head(c.in);
        ASSERT_EQ(head.has_value(), c.ok) << c.in;
        if (!head) continue;
        EXPECT_EQ(head->path, c.path) << c.in;
        EXPECT_EQ(head->host, c.host) << c.in;
        EXPECT_EQ(head->body_offset, c.body_offset) << c.in;
    }
}

TEST(ParseRequestHead, ContentLengthOfTheFirstLineWhenANumber) {
    struct Case {
        std::string_view in;
        std::optional<size_t> length;
    };
    const Case cases[] = {
        {"POST /a HTTP/1.1\r\nContent-Length: 65340\r\n\r\n", 65340},
        {"POST /a HTTP/1.1\r\ncontent-length:7\r\nContent-Length: 9\r\n\r\n", 7},
        {"POST /a HTTP/1.1\r\nContent-Length: 12x\r\nContent-Length: 9\r\n\r\n", std::nullopt},
        {"POST /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n", std::nullopt},
        {"POST /a HTTP/1.1\r\nX-Content-Length: 5\r\n\r\n", std::nullopt},
        {"GET /a HTTP/1.1\r\n\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto head = parse_request_head(c.in);
        ASSERT_TRUE(head) << c.in;
        EXPECT_EQ(head->content_length, c.length) << c.in;
    }
}

TEST(ConnectionTable, CreateFindAndResetKeepsPromptCommPid) {
    ConnectionTable table;
    const ConnectionKey key{4242, 0x55aa10};
    const auto t0 = Clock::now();
    EXPECT_FALSE(table.with_entry(key, [](ConnectionBuffer&) {}));

    table.with_entry_or_create(key, "claude", 4242, t0, [&](ConnectionBuffer& b) {
        EXPECT_EQ(b.comm, "claude");
        EXPECT_EQ(b.pid, 4242u);
        EXPECT_FALSE(b.stream_active);
        EXPECT_FALSE(b.provider.has_value());
        b.begin_exchange("ssl-4242-55aa10-1", sse::LlmProvider::Anthropic,
                         "api.anthropic.com:/v1/messages", t0);
        b.request_body = "body";
        b.request_analyzed = true;
        b.last_prompt = "[user] hi";
        b.headers_done = b.is_sse = true;
        b.response_head = "HTTP/1.1 200";
    });
    // A second create call finds the same entry; its comm and pid stay those of the first.
    table.with_entry_or_create(key, "other", 9, t0 + 1s, [&](ConnectionBuffer& b) {
        EXPECT_EQ(b.comm, "claude");
        EXPECT_EQ(b.pid, 4242u);
        b.begin_exchange("ssl-4242-55aa10-2", sse::LlmProvider::OpenAi, "api.openai.com:/v1", t0 + 1s);
    });
    const auto seen = table.with_entry(key, [](ConnectionBuffer& b) { return b; });
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->conn_id, "ssl-4242-55aa10-2");
    EXPECT_TRUE(seen->stream_active);
    EXPECT_FALSE(seen->request_analyzed);
    EXPECT_FALSE(seen->headers_done);
    EXPECT_FALSE(seen->is_sse);
    EXPECT_TRUE(seen->request_body.empty());
    EXPECT_TRUE(seen->response_head.empty());
    EXPECT_EQ(seen->provider, sse::LlmProvider::OpenAi);
    EXPECT_EQ(seen->target, "api.openai.com:/v1");
    EXPECT_EQ(seen->last_prompt, "[user] hi");
    EXPECT_EQ(seen->comm, "claude");
    EXPECT_EQ(seen->pid, 4242u);
    EXPECT_EQ(table.size(), 1u);
}

TEST(ConnectionTable, KeyedByPidAndPointer) {
    ConnectionTable table;
    const auto t0 = Clock::now();
    for (const ConnectionKey k : {ConnectionKey{1, 0x10}, ConnectionKey{2, 0x10}, ConnectionKey{1, 0x20}})
        table.with_entry_or_create(k, "c", k.pid, t0, [&](ConnectionBuffer& b) {
            b.conn_id = make_conn_id(k.pid, k.ssl, 0);
        });
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.with_entry({2, 0x10}, [](ConnectionBuffer& b) { return b.conn_id; }),
              "ssl-2-10-0");
    EXPECT_TRUE(table.erase({2, 0x10}));
    EXPECT_FALSE(table.erase({2, 0x10}));
    EXPECT_FALSE(table.with_entry({2, 0x10}, [](ConnectionBuffer& b) { return b.conn_id; }));
}

TEST(ConnectionTable, SweepDropsOnlyIdleEntriesAndReportsOpenStreams) {
    ConnectionTable table;
    const auto t0 = Clock::now();
    table.with_entry_or_create({1, 1}, "old", 1, t0, [](ConnectionBuffer& b) {
        b.begin_exchange("ssl-1-1-0", sse::LlmProvider::Google, "g:/", b.last_activity);
    });
    table.with_entry_or_create({2, 2}, "edge", 2, t0 + 1s, [](ConnectionBuffer&) {});
    table.with_entry_or_create({3, 3}, "fresh", 3, t0 + 30s, [](ConnectionBuffer&) {});

    const auto gone = table.sweep_idle(t0 + 61s, 60s);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].conn_id, "ssl-1-1-0");
    EXPECT_EQ(gone[0].comm, "old");
    EXPECT_EQ(gone[0].pid, 1u);
    EXPECT_TRUE(gone[0].stream_active);
    EXPECT_EQ(table.size(), 2u);
    // An entry removed between two sections of a fragment: the later section changes nothing.
    EXPECT_FALSE(table.with_entry({1, 1}, [](ConnectionBuffer& b) { b.request_body += "x"; }));
}

TEST(ConnectionTable, ConcurrentSectionsOnInterleavedConnections) {
    ConnectionTable table;
    const auto t0 = Clock::now();
    constexpr int kThreads = 4, kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const ConnectionKey key{static_cast<uint32_t>(i % 3), static_cast<uint64_t>(t)};
                table.with_entry_or_create(key, "c", key.pid, t0,
                                           [](ConnectionBuffer& b) { b.request_body += 'a'; });
                if (i % 97 == 0) table.sweep_idle(t0 + 120s, 60s);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_LE(table.size(), static_cast<size_t>(kThreads * 3));
}

bool table_has(ConnectionTable& table, ConnectionKey key) {
    return table.with_entry(key, [](ConnectionBuffer&) {});
}

// Past 1,024 entries the least recently used one is dropped; what was dropped is handed out once,
// with a warning due at most every 30 s.
TEST(ConnectionTableBounds, PastTheEntryBoundTheLeastRecentlyUsedIsDropped) {
    ConnectionTable table;
    const auto t0 = Clock::now();
    auto open = [&](ConnectionKey k) {
        table.with_entry_or_create(k, "c", k.pid, t0, [&](ConnectionBuffer& b) {
            b.begin_exchange(make_conn_id(k.pid, k.ssl, 0), sse::LlmProvider::Local, "localhost:/api/chat", t0);
        });
    };
    for (uint64_t i = 0; i < 1024; ++i) open({static_cast<uint32_t>(100 + i % 32), i});
    EXPECT_EQ(table.size(), 1024u);
    EXPECT_FALSE(table.take_evictions(t0).warn);
    EXPECT_TRUE(table_has(table, {100, 0}));  // the oldest, used again
    open({100, 1024});
    EXPECT_EQ(table.size(), 1024u);
    EXPECT_TRUE(table_has(table, {100, 0}));
    EXPECT_FALSE(table_has(table, {101, 1}));
    EXPECT_EQ(table.evicted_total(), 1u);

    auto dropped = table.take_evictions(t0);
    ASSERT_EQ(dropped.streams.size(), 1u);
    EXPECT_EQ(dropped.streams[0].conn_id, "ssl-101-1-0");
    EXPECT_EQ(dropped.streams[0].pid, 101u);
    EXPECT_TRUE(dropped.warn);
    EXPECT_EQ(dropped.entries, 1024u);
    EXPECT_EQ(dropped.bytes, table.counts().bytes);
    EXPECT_TRUE(table.take_evictions(t0).streams.empty());
    open({100, 1025});
    auto again = table.take_evictions(t0 + 29s);
    EXPECT_EQ(again.streams.size(), 1u);
    EXPECT_FALSE(again.warn);
    open({100, 1026});
    EXPECT_TRUE(table.take_evictions(t0 + 30s).warn);
    EXPECT_EQ(table.evicted_total(), 3u);
}

// One process holds at most 64 entries: its own least recently used one goes, not another's.
TEST(ConnectionTableBounds, OneProcessHoldsAtMost64Entries) {
    ConnectionTable table;
    const auto t0 = Clock::now();
    table.with_entry_or_create({8, 1}, "other", 8, t0, [](ConnectionBuffer&) {});
    for (uint64_t i = 0; i < 65; ++i) table.with_entry_or_create({7, i}, "flood", 7, t0, [](ConnectionBuffer&) {});
    EXPECT_EQ(table.size(), 65u);
    EXPECT_TRUE(table_has(table, {8, 1}));
    EXPECT_FALSE(table_has(table, {7, 0}));
    EXPECT_TRUE(table_has(table, {7, 64}));
    EXPECT_EQ(table.evicted_total(), 1u);
    // Room again once its entries go.
    EXPECT_TRUE(table.erase({7, 64}));
    table.with_entry_or_create({7, 100}, "flood", 7, t0, [](ConnectionBuffer&) {});
    EXPECT_EQ(table.evicted_total(), 1u);
}

// All entries hold at most 64 MiB: an entry that grows past it drops the least recently used
// others, and what removed entries held is handed back once.
TEST(ConnectionTableBounds, PastTheByteBoundTheLeastRecentlyUsedAreDropped) {
    ConnectionTable table;
    const auto t0 = Clock::now();
    const std::string mib(1u << 20, 'b');
    for (uint32_t i = 0; i < 80; ++i) {
        table.with_entry_or_create({i, i}, "c", i, t0, [](ConnectionBuffer&) {});
        table.with_entry({i, i}, [&](ConnectionBuffer& b) { b.request_body = mib; });
        ASSERT_LE(table.counts().bytes, 64u << 20) << i;
    }
    const size_t kept = table.size();
    EXPECT_EQ(kept, 63u);
    EXPECT_EQ(table.evicted_total(), 80u - kept);
    EXPECT_FALSE(table_has(table, {16, 16}));
    EXPECT_TRUE(table_has(table, {17, 17}));
    // The 17 dropped held more than 16 MiB; the count starts over once that has been taken.
    EXPECT_FALSE(table.take_freed_over(18u << 20));
    EXPECT_TRUE(table.take_freed_over(16u << 20));
    EXPECT_FALSE(table.take_freed_over(0));
    EXPECT_EQ(table.sweep_idle(t0 + 61s, 60s).size(), kept);
    EXPECT_EQ(table.counts().bytes, 0u);
    EXPECT_TRUE(table.take_freed_over(62u << 20));
}

// One user's flood (16 processes of 64 connections) cannot push out another user's requests:
// once a second user holds entries, each keeps to half the entries, the flooding user giving up
// its own least recently used ones, and the dropped entries are named by their user.
TEST(ConnectionTableBounds, OnceTwoUsersHoldEntriesEachKeepsToHalfTheEntries) {
    ConnectionTable table;
    const auto t0 = Clock::now();
    constexpr uint32_t kFlooder = 1001, kOther = 1002;
    auto open = [&](ConnectionKey k, uint32_t uid) {
        table.with_entry_or_create(k, "c", k.pid, uid, t0, [&](ConnectionBuffer& b) {
            b.begin_exchange(make_conn_id(k.pid, k.ssl, 0), sse::LlmProvider::Local, "localhost:/api/chat", t0);
        });
    };
    for (uint32_t p = 0; p < 16; ++p)
        for (uint64_t c = 0; c < 64; ++c) open({100 + p, c}, kFlooder);
    EXPECT_EQ(table.size(), 1024u);  // alone, a user may fill the table
    EXPECT_EQ(table.evicted_total(), 0u);
    for (uint32_t i = 0; i < 10; ++i) open({500 + i, 1}, kOther);
    // The flood goes on: new connections of its processes, and of new processes.
    for (uint32_t p = 0; p < 32; ++p)
        for (uint64_t c = 100; c < 164; ++c) open({200 + p, c}, kFlooder);
    for (uint32_t i = 0; i < 10; ++i) EXPECT_TRUE(table_has(table, {500 + i, 1})) << i;
    EXPECT_LE(table.size(), 1024u);
    size_t flooder = 0;
    for (uint32_t p = 0; p < 32; ++p)
        for (uint64_t c = 0; c < 164; ++c) flooder += table_has(table, {100 + p, c}) + table_has(table, {200 + p, c});
    EXPECT_LE(flooder, 512u);
    const auto dropped = table.take_evictions(t0);
    EXPECT_TRUE(dropped.warn);
    EXPECT_EQ(dropped.uids, std::vector<uint32_t>{kFlooder});
}

// The same for bytes: a user's growing entries give up its own others once it holds more than
// half of the 64 MiB, while another user's entry stays.
TEST(ConnectionTableBounds, OnceTwoUsersHoldEntriesEachKeepsToHalfTheBytes) {
    ConnectionTable table;
    const auto t0 = Clock::now();
    const std::string mib(1u << 20, 'b');
    table.with_entry_or_create({1, 1}, "other", 1, 7, t0, [&](ConnectionBuffer& b) { b.request_body = mib; });
    for (uint32_t i = 0; i < 60; ++i) {
        table.with_entry_or_create({100 + i, i}, "flood", 100 + i, 8, t0, [](ConnectionBuffer&) {});
        table.with_entry({100 + i, i}, [&](ConnectionBuffer& b) { b.request_body = mib; });
    }
    EXPECT_TRUE(table_has(table, {1, 1}));
    EXPECT_LE(table.counts().bytes, (32u << 20) + (2u << 20));
    EXPECT_TRUE(table_has(table, {159, 59}));
    EXPECT_EQ(table.take_evictions(t0).uids, std::vector<uint32_t>{8});
}

// What an entry holds: its buffers, its decoder's allocations (a brotli window included) and the
// reassembler's stream.
TEST(ConnectionBufferBytes, BuffersDecodersAndStreamCount) {
    ConnectionBuffer b("claude", 1, Clock::now());
    const size_t empty = b.held_bytes();
    b.request_body.assign(100'000, 'x');
    EXPECT_GE(b.held_bytes(), empty + 100'000);
    b.stream_bytes = 5'000;
    const size_t with_stream = b.held_bytes();
    EXPECT_GE(with_stream, empty + 105'000);

    std::string text;
    while (text.size() < (512u << 10)) text += "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::to_string(text.size()) + "\"}}]}\n\n";
    b.content_encoding = ContentEncoding::Brotli;
    b.chunked = true;
    // The first piece of a stream that goes on: the decoder keeps its window.
    b.chunk_pending = test::chunked({test::compress_flushed({text, "tail"}, test::Compression::Brotli)[0]});
    EXPECT_FALSE(extract_and_decompress_chunks(b).empty());
    const size_t decoding = b.held_bytes();
    EXPECT_GE(decoding, with_stream + (256u << 10));
    b.brotli.reset();
    EXPECT_LE(b.held_bytes(), decoding - (256u << 10));
}

TEST(RouteOutbound, ContinuationUntilAnalysedThenOnlyNewRequests) {
    ConnectionTable table;
    const ConnectionKey key{4242, 0x55aa10};
    const auto t0 = Clock::now();
    // No entry: every valid fragment may start a request; invalid UTF-8 never counts.
    EXPECT_EQ(route_outbound(table, key, "{\"a\":1}", t0), OutboundRoute::MayStartRequest);
    EXPECT_EQ(route_outbound(table, key, "POST /x \xFF", t0), OutboundRoute::NotUtf8);
    EXPECT_EQ(table.size(), 0u);

    EXPECT_FALSE(open_exchange(table, key, "claude", 4242, "ssl-4242-55aa10-1", sse::LlmProvider::Anthropic,
                               "api.anthropic.com:/v1/messages", t0));
    // A second request written before any reply is appended to the first one's body.
    EXPECT_EQ(route_outbound(table, key, "part1", t0 + 1s), OutboundRoute::Appended);
    EXPECT_EQ(route_outbound(table, key, "POST /again HTTP/1.1\r\n\r\n", t0 + 1s), OutboundRoute::Appended);
    EXPECT_EQ(route_outbound(table, key, "\xC3", t0 + 1s), OutboundRoute::NotUtf8);
    EXPECT_EQ(table.with_entry(key, [](ConnectionBuffer& b) { return b.request_body; }),
              "part1POST /again HTTP/1.1\r\n\r\n");

    table.with_entry(key, [](ConnectionBuffer& b) { b.request_analyzed = true; });
    EXPECT_EQ(route_outbound(table, key, "more body", t0), OutboundRoute::Ignored);
    EXPECT_EQ(route_outbound(table, key, "GET /v1/models HTTP/1.1", t0), OutboundRoute::MayStartRequest);

    table.with_entry(key, [](ConnectionBuffer& b) { b.stream_active = false; });
    EXPECT_EQ(route_outbound(table, key, "more body", t0), OutboundRoute::MayStartRequest);
}

// A body that stopped growing is taken cut clear of a key that runs on past its end: wherever the
// two writes split the key, at most its first 4 characters are taken.
TEST(RouteOutbound, ABodyCutShortEndsClearOfAKey) {
    using hv::test::longest_key_piece;
    const auto t0 = Clock::now();
    for (const auto& key : hv::test::cut_test_keys()) {
        for (std::size_t split = 1; split < key.size(); ++split) {
            ConnectionTable table;
            const ConnectionKey k{1, 2};
            open_exchange(table, k, "c", 1, "ssl-1-2-0", sse::LlmProvider::OpenAi, "h:/", t0);
            table.with_entry(k, [](ConnectionBuffer& b) { b.request_body.assign(524'280, 'b'); });
            const std::string text = hv::test::text_with_key_at(key, 100, 16'384);
            const std::string first = std::string(16'384, 'w') + " " + text.substr(0, 100 + split);
            EXPECT_EQ(route_outbound(table, k, first, t0), OutboundRoute::Appended);
            EXPECT_EQ(route_outbound(table, k, text.substr(100 + split), t0), OutboundRoute::Dropped);
            const auto taken = take_request_for_analysis(table, k);
            ASSERT_TRUE(taken);
            EXPECT_LE(longest_key_piece(taken->body, key), 4u) << key << " split at " << split;
            EXPECT_GE(taken->body.size(), 524'280u + 16'384u);
        }
    }
}

TEST(RouteOutbound, BodyGrowsWhileAtMost524287Bytes) {
    ConnectionTable table;
    const ConnectionKey key{1, 2};
    const auto t0 = Clock::now();
    open_exchange(table, key, "c", 1, "ssl-1-2-0", sse::LlmProvider::OpenAi, "h:/", t0);
    const std::string fragment(16'384, 'x');
    table.with_entry(key, [](ConnectionBuffer& b) { b.request_body.assign(524'287, 'b'); });
    EXPECT_EQ(route_outbound(table, key, fragment, t0 + 5s), OutboundRoute::Appended);
    EXPECT_EQ(route_outbound(table, key, fragment, t0 + 9s), OutboundRoute::Dropped);
    const auto seen = table.with_entry(key, [](ConnectionBuffer& b) { return b; });
    EXPECT_EQ(seen->request_body.size(), 524'287u + 16'384u);
    EXPECT_EQ(seen->last_activity, t0 + 5s);
}

// A body grown fragment by fragment to its limit holds no more memory than the limit and a
// fragment (a string's doubling would hold up to twice that).
TEST(RouteOutbound, ABodyAtItsLimitHoldsNoMoreThanItKeeps) {
    ConnectionTable table;
    const ConnectionKey key{1, 2};
    const auto t0 = Clock::now();
    open_exchange(table, key, "c", 1, "ssl-1-2-0", sse::LlmProvider::Local, "localhost:/api/chat", t0);
    // The body's start comes with the request head, so later fragments do not fall on powers of two.
    table.with_entry(key, [](ConnectionBuffer& b) { append_request_body(b.request_body, std::string(16'300, 'x')); });
    const std::string fragment(16'384, 'x');
    for (int i = 0; i < 40; ++i) route_outbound(table, key, fragment, t0);
    // A body of a declared length is given room for it at once: 64 KiB take 64 KiB, not 128.
    std::string declared;
    append_request_body(declared, std::string(16'300, 'd'), 65'340);
    for (int i = 0; i < 3; ++i) append_request_body(declared, std::string(i < 2 ? 16'384 : 16'272, 'd'));
    EXPECT_EQ(declared.size(), 65'340u);
    EXPECT_LT(declared.capacity(), 65'340u + 64);
    const auto held = table.with_entry(key, [](ConnectionBuffer& b) {
        return std::pair{b.request_body.capacity(), b.held_bytes()};
    });
    ASSERT_TRUE(held);
    EXPECT_LE(held->first, kRequestBodyMax);
    EXPECT_LT(held->second, kRequestBodyMax + 4'096);
    EXPECT_EQ(table.counts().bytes, held->second);
}

TEST(OpenExchange, HandsBackAStreamStillOpen) {
    ConnectionTable table;
    const ConnectionKey key{4242, 0x55aa10};
    const auto t0 = Clock::now();
    open_exchange(table, key, "claude", 4242, "ssl-4242-55aa10-1", sse::LlmProvider::Anthropic, "a:/1", t0);
    const auto prev = open_exchange(table, key, "renamed", 4242, "ssl-4242-55aa10-2",
                                    sse::LlmProvider::Anthropic, "a:/2", t0 + 1s);
    ASSERT_TRUE(prev);
    EXPECT_EQ(prev->conn_id, "ssl-4242-55aa10-1");
    EXPECT_EQ(prev->comm, "claude");
    EXPECT_EQ(prev->pid, 4242u);
    // The reply stream ended: nothing to finish on the next request.
    table.with_entry(key, [](ConnectionBuffer& b) { b.stream_active = false; });
    EXPECT_FALSE(open_exchange(table, key, "claude", 4242, "ssl-4242-55aa10-3", sse::LlmProvider::Anthropic,
                               "a:/3", t0 + 2s));
    EXPECT_EQ(table.with_entry(key, [](ConnectionBuffer& b) { return b.conn_id; }), "ssl-4242-55aa10-3");
}

TEST(TakeRequestForAnalysis, OncePerExchangeAndOnlyWithABody) {
    ConnectionTable table;
    const ConnectionKey key{4242, 0x55aa10};
    const auto t0 = Clock::now();
    EXPECT_FALSE(take_request_for_analysis(table, key));  // no entry
    open_exchange(table, key, "claude", 4242, "ssl-4242-55aa10-1", sse::LlmProvider::Anthropic,
                  "api.anthropic.com:/v1/messages", t0);
    EXPECT_FALSE(take_request_for_analysis(table, key));  // no body: never analysed
    EXPECT_EQ(route_outbound(table, key, "{\"messages\":[]}", t0), OutboundRoute::Appended);
    const auto taken = take_request_for_analysis(table, key);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->body, "{\"messages\":[]}");
    EXPECT_EQ(taken->provider, sse::LlmProvider::Anthropic);
    EXPECT_EQ(taken->target, "api.anthropic.com:/v1/messages");
    const auto after = table.with_entry(key, [](ConnectionBuffer& b) { return b; });
    EXPECT_TRUE(after->request_body.empty());
    EXPECT_TRUE(after->request_analyzed);
    EXPECT_FALSE(take_request_for_analysis(table, key));  // the second reply fragment
}

TEST(DuplicatePrompt, ByteEqualPerConnectionFlagsUntouched) {
    ConnectionTable table;
    const ConnectionKey a{1, 0xa}, b{1, 0xb};
    const auto t0 = Clock::now();
    for (const auto& k : {a, b}) open_exchange(table, k, "c", 1, make_conn_id(1, k.ssl, 0), sse::LlmProvider::OpenAi, "h:/", t0);
    EXPECT_FALSE(is_duplicate_prompt(table, a, "[user] hello"));
    EXPECT_TRUE(is_duplicate_prompt(table, a, "[user] hello"));
    EXPECT_FALSE(is_duplicate_prompt(table, a, "[user] hello "));
    EXPECT_FALSE(is_duplicate_prompt(table, b, "[user] hello"));  // another connection
    EXPECT_TRUE(table.with_entry(a, [](ConnectionBuffer& e) { return e.stream_active; }).value());
    EXPECT_FALSE(is_duplicate_prompt(table, {9, 9}, "[user] hello"));
    EXPECT_EQ(table.size(), 2u);
}

TEST(EndFilteredExchange, ClearsFlagsAndNamesTheStreamToFinish) {
    ConnectionTable table;
    const ConnectionKey key{4242, 0x55aa10};
    EXPECT_FALSE(end_filtered_exchange(table, key));
    open_exchange(table, key, "claude", 4242, "ssl-4242-55aa10-7", sse::LlmProvider::Anthropic, "a:/", Clock::now());
    table.with_entry(key, [](ConnectionBuffer& e) { e.request_analyzed = true; });
    EXPECT_EQ(end_filtered_exchange(table, key), "ssl-4242-55aa10-7");
    const auto e = table.with_entry(key, [](ConnectionBuffer& b) { return b; });
    EXPECT_FALSE(e->stream_active);
    EXPECT_FALSE(e->request_analyzed);
}

}  // namespace
}  // namespace hv::ssl_sniff
