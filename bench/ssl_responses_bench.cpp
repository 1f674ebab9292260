// Captured replies through process_response_fragment, one fragment per event as an agent reads
// them: 40-fragment Anthropic streams (unencoded chunked, gzip, brotli) and two-fragment plain
// JSON answers. Baselines: the same bytes decoded with bare zlib or brotli plus one JSON parse per
// data line (streams), and one JSON parse of the body (plain answers).
#include <benchmark/benchmark.h>

#include <brotli/decode.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "proxy/sse.hpp"
#include "ssl_sniff/response.hpp"
#include "support/compress.hpp"

namespace {

using hv::ssl_sniff::ConnectionKey;
using hv::ssl_sniff::ConnectionTable;
using hv::test::Compression;

constexpr int kEvents = 40;

std::vector<std::string> stream_events() {
    std::vector<std::string> payloads;
    payloads.push_back(
        R"({"type":"message_start","message":{"id":"msg_bench","type":"message","role":"assistant","model":"claude-sonnet-4-5-20250929","content":[],"usage":{"input_tokens":1200,"output_tokens":1}}})");
    const std::string words = "The quick brown fox jumps over the lazy dog — Grüße, naïve café 🙂 ";
    for (int i = 1; i < kEvents - 1; ++i)
        payloads.push_back(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + words +
                           words + words + "\"}}");
    payloads.push_back(R"({"type":"message_stop"})");
    return hv::test::sse_events(payloads);
}

struct Reply {
    std::vector<std::string> fragments;
    size_t bytes = 0;
};

// Fragment i carries chunk i (the head goes with the first; the last chunk with the last event).
Reply stream_reply(const char* encoding, Compression c, bool compressed) {
    const auto events = stream_events();
    const auto pieces = compressed ? hv::test::compress_flushed(events, c, {.name = "s"}) : events;
    std::string head = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n";
    if (*encoding) head += std::string("content-encoding: ") + encoding + "\r\n";
    head += "\r\n";
    Reply r;
    for (size_t i = 0; i < pieces.size(); ++i) {
        std::string f = hv::test::chunked({pieces[i]});
        if (i + 1 < pieces.size()) f.resize(f.size() - 5);
        if (i == 0) f.insert(0, head);
        r.bytes += f.size();
        r.fragments.push_back(std::move(f));
    }
    return r;
}

std::string plain_body() {
    std::string text;
    for (int i = 0; i < 30; ++i) text += "The quick brown fox jumps over the lazy dog. ";
    return R"({"id":"chatcmpl-b","object":"chat.completion","model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant","content":")" +
           text + R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":900,"completion_tokens":310}})";
}

Reply plain_reply() {
    const std::string body = plain_body();
    Reply r;
    r.fragments.push_back("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                          std::to_string(body.size()) + "\r\n\r\n");
    r.fragments.push_back(body);
    for (const auto& f : r.fragments) r.bytes += f.size();
    return r;
}

void run_reply(benchmark::State& state, const Reply& reply, hv::sse::LlmProvider provider) {
    hv::log::set_filter("warn");
    ConnectionTable table;
    hv::sse::SseReassembler reassembler;
    const ConnectionKey key{4242, 0x55aa10};
    size_t events = 0;
    for (auto _ : state) {
        const auto now = ConnectionTable::Clock::now();
        hv::ssl_sniff::open_exchange(table, key, "claude", 4242, "ssl-4242-55aa10-1", provider, "h:/v1", now);
        reassembler.start_stream("ssl-4242-55aa10-1", provider);
        for (const auto& f : reply.fragments)
            events += hv::ssl_sniff::process_response_fragment(table, reassembler, key, {4242, "claude", f}, now).size();
        reassembler.finish_stream("ssl-4242-55aa10-1", "claude", 4242);
    }
    if (events != state.iterations()) state.SkipWithError("not one event per reply");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * reply.fragments.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.bytes));
    hv::log::set_filter("info");
}

void BM_StreamPlainChunked(benchmark::State& s) { run_reply(s, stream_reply("", Compression::Gzip, false), hv::sse::LlmProvider::Anthropic); }
void BM_StreamGzip(benchmark::State& s) { run_reply(s, stream_reply("gzip", Compression::Gzip, true), hv::sse::LlmProvider::Anthropic); }
void BM_StreamBrotli(benchmark::State& s) { run_reply(s, stream_reply("br", Compression::Brotli, true), hv::sse::LlmProvider::Anthropic); }
void BM_PlainAnswer(benchmark::State& s) { run_reply(s, plain_reply(), hv::sse::LlmProvider::OpenAi); }

// Baselines --------------------------------------------------------------------------------

size_t parse_data_lines(std::string_view text) {
    size_t n = 0;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        if (line.starts_with("data: ")) n += hv::json::parse(line.substr(6)).has_value();
        pos = end + 1;
    }
    return n;
}

void baseline(benchmark::State& state, Compression c, bool compressed) {
    const auto events = stream_events();
    const auto pieces = compressed ? hv::test::compress_flushed(events, c) : events;
    size_t bytes = 0;
    for (const auto& p : pieces) bytes += p.size();
    std::vector<unsigned char> out(1 << 16);
    for (auto _ : state) {
        size_t lines = 0;
        if (!compressed) {
            for (const auto& p : pieces) lines += parse_data_lines(p);
        } else if (c == Compression::Brotli) {
            BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
            for (const auto& p : pieces) {
                const auto* in = reinterpret_cast<const uint8_t*>(p.data());
                size_t avail_in = p.size();
                uint8_t* next_out = out.data();
                size_t avail_out = out.size();
                BrotliDecoderDecompressStream(st, &avail_in, &in, &avail_out, &next_out, nullptr);
                lines += parse_data_lines({reinterpret_cast<const char*>(out.data()), out.size() - avail_out});
            }
            BrotliDecoderDestroyInstance(st);
        } else {
            z_stream zs{};
            inflateInit2(&zs, -MAX_WBITS);
            for (const auto& p : pieces) {
                zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data()));
                zs.avail_in = static_cast<uInt>(p.size());
                zs.next_out = out.data();
                zs.avail_out = static_cast<uInt>(out.size());
                inflate(&zs, Z_SYNC_FLUSH);
                lines += parse_data_lines({reinterpret_cast<const char*>(out.data()), out.size() - zs.avail_out});
            }
            inflateEnd(&zs);
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pieces.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_BaselinePlainChunked(benchmark::State& s) { baseline(s, Compression::Gzip, false); }
void BM_BaselineZlib(benchmark::State& s) { baseline(s, Compression::RawDeflate, true); }
void BM_BaselineBrotli(benchmark::State& s) { baseline(s, Compression::Brotli, true); }

void BM_BaselinePlainAnswer(benchmark::State& state) {
    const std::string body = plain_body();
    for (auto _ : state) benchmark::DoNotOptimize(hv::json::parse(body).has_value());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_StreamPlainChunked);
BENCHMARK(BM_BaselinePlainChunked);
BENCHMARK(BM_StreamGzip);
BENCHMARK(BM_BaselineZlib);
BENCHMARK(BM_StreamBrotli);
BENCHMARK(BM_BaselineBrotli);
BENCHMARK(BM_PlainAnswer);
BENCHMARK(BM_BaselinePlainAnswer);

}  // namespace
