// Stream reassembly of 1 MiB OpenAI and Anthropic streams fed in 100-byte and 16 KiB pieces,
// against parsing the same data lines with nlohmann alone; prompt extraction from a 512 KiB
// request body; the offensive-prompt detector on a 2,000-byte prompt.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "proxy/sse.hpp"
#include "request_text/extract.hpp"
#include "ssl_sniff/offensive.hpp"

namespace {

using hv::sse::LlmProvider;

constexpr size_t kStreamBytes = 1'048'576;  // the reassembler's cap: everything below it is parsed

const std::vector<std::string>& words() {
    static const std::vector<std::string> w = {"The ", "quick ", "brown ", "fox ", "jumps ", "over ",
                                               "the ", "lazy ", "dog. ", "Grüße ", "— ", "naïve ", "🙂 "};
    return w;
}

std::string openai_stream() {
    std::string out;
    const std::string head =
        R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1765800000,"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_bench","choices":[{"index":0,"delta":{"content":")";
    const std::string tail = R"("},"logprobs":null,"finish_reason":null}],"usage":null})"
                             "\n\n";
    const std::string last =
        R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1765800000,"model":"gpt-4o-2024-08-06","choices":[],"usage":{"prompt_tokens":1200,"completion_tokens":9000,"total_tokens":10200}})"
        "\n\ndata: [DONE]\n\n";
    for (size_t i = 0;; ++i) {
        const std::string& w = words()[i % words().size()];
        if (out.size() + head.size() + w.size() + tail.size() + last.size() > kStreamBytes) break;
        out += head + w + tail;
    }
    return out + last;
}

std::string anthropic_stream() {
    std::string out =
        "event: message_start\n"
        R"(data: {"type":"message_start","message":{"id":"msg_bench","type":"message","role":"assistant","model":"claude-sonnet-4-5-20250929","content":[],"stop_reason":null,"usage":{"input_tokens":1200,"output_tokens":1}}})"
        "\n\nevent: content_block_start\n"
        R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
        "\n\n";
    const std::string head =
        "event: content_block_delta\n"
        R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")";
    const std::string tail = "\"}}\n\n";
    const std::string last =
        "event: content_block_stop\n"
        R"(data: {"type":"content_block_stop","index":0})"
        "\n\nevent: message_delta\n"
        R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9000}})"
        "\n\nevent: message_stop\n"
        R"(data: {"type":"message_stop"})"
        "\n\n";
    for (size_t i = 0;; ++i) {
        const std::string& w = words()[i % words().size()];
        if (out.size() + head.size() + w.size() + tail.size() + last.size() > kStreamBytes) break;
        out += head + w + tail;
    }
    return out + last;
}

const std::string& stream_of(LlmProvider p) {
    static const std::string openai = openai_stream();
    static const std::string anthropic = anthropic_stream();
    return p == LlmProvider::Anthropic ? anthropic : openai;
}

void BM_SseReassemble(benchmark::State& state, LlmProvider provider, size_t piece) {
    const std::string& data = stream_of(provider);
    hv::sse::SseReassembler r;
    for (auto _ : state) {
        r.start_stream("bench", provider);
        for (size_t i = 0; i < data.size(); i += piece)
            r.feed_chunk("bench", std::string_view(data).substr(i, piece));
        auto ev = r.finish_stream("bench", "agent", 1);
        if (!ev || !ev->llm_context->usage) state.SkipWithError("stream not reassembled");
        benchmark::DoNotOptimize(ev);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK_CAPTURE(BM_SseReassemble, openai_100B, LlmProvider::OpenAi, 100)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SseReassemble, openai_16KiB, LlmProvider::OpenAi, 16384)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SseReassemble, anthropic_100B, LlmProvider::Anthropic, 100)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SseReassemble, anthropic_16KiB, LlmProvider::Anthropic, 16384)->Unit(benchmark::kMillisecond);

// Baseline: the payloads of the same data lines, each parsed with nlohmann alone.
void BM_NlohmannDataLines(benchmark::State& state, LlmProvider provider) {
    const std::string& data = stream_of(provider);
    std::vector<std::string_view> payloads;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        if (nl == std::string::npos) nl = data.size();
        const std::string_view line = std::string_view(data).substr(pos, nl - pos);
        if (line.starts_with("data: ") && line != "data: [DONE]") payloads.push_back(line.substr(6));
        pos = nl + 1;
    }
    for (auto _ : state) {
        for (auto p : payloads) {
            auto v = nlohmann::json::parse(p, nullptr, false);
            benchmark::DoNotOptimize(v);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK_CAPTURE(BM_NlohmannDataLines, openai, LlmProvider::OpenAi)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NlohmannDataLines, anthropic, LlmProvider::Anthropic)->Unit(benchmark::kMillisecond);

std::string request_body_512k() {
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    std::string filler;
    for (int i = 0; i < 60; ++i) filler += "Context line with code: for (auto& x : items) total += x.size();\n";
    size_t size = 0;
    for (int i = 0; size < 512 * 1024 - 8 * 1024; ++i) {
        const bool user = i % 2 == 0;
        messages.push_back({{"role", user ? "user" : "assistant"},
                            {"content", user ? "<system-reminder>reminder</system-reminder>" + filler : filler}});
        size += filler.size() + 60;
    }
    messages.push_back(
        {{"role", "user"},
         {"content", nlohmann::ordered_json::array({{{"type", "text"}, {"text", "Please refactor the loader."}}})}});
    nlohmann::ordered_json body = {{"model", "claude-sonnet-4-5-20250929"}, {"max_tokens", 8192}, {"messages", messages}};
    return body.dump();
}

void BM_ExtractPromptParsed(benchmark::State& state) {
    const std::string body = request_body_512k();
    const hv::json::Value doc = *hv::json::parse(body);
    for (auto _ : state) benchmark::DoNotOptimize(hv::ssl_sniff::extract_prompt_from_request(doc));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ExtractPromptParsed)->Unit(benchmark::kMicrosecond);

// What a caller pays: the strict parse of the body, then the extraction.
void BM_ExtractPromptWithParse(benchmark::State& state) {
    const std::string body = request_body_512k();
    for (auto _ : state) {
        auto doc = hv::json::parse(body);
        benchmark::DoNotOptimize(hv::ssl_sniff::extract_prompt_from_request(*doc));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ExtractPromptWithParse)->Unit(benchmark::kMicrosecond);

void BM_ExtractUserMessageFallback(benchmark::State& state) {
    const std::string body = request_body_512k();
    for (auto _ : state) benchmark::DoNotOptimize(hv::ssl_sniff::extract_user_message_regex(body));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ExtractUserMessageFallback)->Unit(benchmark::kMicrosecond);

std::string prompt_2000() {
    std::string p;
    const std::string line = "Please refactor the configuration loader so that it reports every error with its line. ";
    while (p.size() + line.size() <= 2000) p += line;
    return p + std::string(2000 - p.size(), ' ');
}

// No phrase or rule matches: every test of both tables runs.
void BM_DetectOffensivePrompt(benchmark::State& state) {
    const std::string prompt = prompt_2000();
    for (auto _ : state) benchmark::DoNotOptimize(hv::ssl_sniff::detect_offensive_prompt(prompt));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * prompt.size()));
}
BENCHMARK(BM_DetectOffensivePrompt)->Unit(benchmark::kMicrosecond);

}  // namespace
