#include "ssl_sniff/response.hpp"

#include <array>
#include <charconv>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/mask.hpp"
#include "common/utf8.hpp"
#include "proxy/sse.hpp"
#include "request_text/extract.hpp"
#include "ssl_sniff/outbound.hpp"
#include "request_text/text.hpp"

namespace hv::ssl_sniff {

namespace {

constexpr std::string_view kBinaryHeaders = "<binary headers>";
constexpr size_t kHeaderLogChars = 500;
constexpr size_t kPreviewChars = 200;
constexpr std::array<std::string_view, 4> kEndMarkers = {
    "data: [DONE]",
    R"("type":"message_stop")",
    R"("finishReason":"STOP")",
    R"("finishReason": "STOP")",
};

bool info_enabled() {
    static const std::string target = log::target_of(__FILE__);
    return log::enabled(log::Level::Info, target);
}

// "content-length:" of a header block, when it is a plain decimal number.
std::optional<uint64_t> content_length_of(std::string_view headers) {
    size_t pos = 0;
    while (pos < headers.size()) {
        size_t end = headers.find("\r\n", pos);
        if (end == std::string_view::npos) end = headers.size();
        std::string_view line = headers.substr(pos, end - pos);
        pos = end + 2;
        constexpr std::string_view kName = "content-length:";
        if (line.size() < kName.size() || !utf8::equals_ascii_lower(line.substr(0, kName.size()), kName)) continue;
        line = utf8::trim_white_space(line.substr(kName.size()));
        uint64_t v = 0;
        const auto res = std::from_chars(line.data(), line.data() + line.size(), v);
        if (res.ec == std::errc{} && res.ptr == line.data() + line.size() && !line.empty()) return v;
        return std::nullopt;
    }
    return std::nullopt;
}

const json::Value* resp_member(const json::Value* v, std::string_view key) {
    if (!v || !v->is_object()) return nullptr;
    const auto it = v->find(key);
    return it == v->end() ? nullptr : &*it;
}

const json::Value* resp_first(const json::Value* v) {
    return v && v->is_array() && !v->empty() ? &v->front() : nullptr;
}

std::optional<std::string> resp_string(const json::Value* v) {
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

std::optional<uint64_t> resp_count(const json::Value* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
    return std::nullopt;
}

// What the first section of a fragment copies from the entry.
struct ResponseView {
    std::string conn_id;
    bool is_sse = false;
    bool headers_done = false;
    bool walked = false;  // the body goes through the chunk walk (encoded or chunked)
    bool plain_done = false;
};

bool walks_chunks(const ResponseDecoding& d) {
    return d.content_encoding != ContentEncoding::None || d.chunked;
}

// Logs decoded stream text: the first text of a response as the initial body, later ones with
// a preview. Unencoded (only de-chunked) text is not logged here.
void log_decoded(uint32_t pid, ContentEncoding encoding, bool first, std::string_view text) {
    if (encoding == ContentEncoding::None) return;
    if (first) {
        log::info(kLogInitialSseDecoded, {{"pid", pid}, {"len", text.size()}});
    } else if (info_enabled()) {
        log::info(kLogSseDecoded,
                  {{"pid", pid},
                   {"decoded_len", text.size()},
                   {"preview", mask::mask_first_chars(text, kPreviewChars)}});
    }
}

// One section: appends stream bytes to the entry's pending body and takes what decodes.
struct Decoded {
    std::string text;
    ContentEncoding encoding = ContentEncoding::None;
    bool first = false;
};

std::optional<Decoded> append_and_decode(ConnectionTable& table, const ConnectionKey& key, std::string_view bytes,
                                         ConnectionTable::Clock::time_point now) {
    return table.with_entry(key, [&](ConnectionBuffer& b) {
        b.chunk_pending.append(bytes);
        b.last_activity = now;
        Decoded d;
        d.text = extract_and_decompress_chunks(b);
        d.encoding = b.content_encoding;
        if (!d.text.empty()) {
            d.first = !b.decoded_any;
            b.decoded_any = true;
        }
        return d;
    });
}

void feed_decoded(ConnectionTable& table, sse::SseReassembler& reassembler, const ConnectionKey& key,
                  const InboundFragment& f, const std::string& conn_id, std::string_view bytes,
                  ConnectionTable::Clock::time_point now, std::vector<SecurityEvent>& out) {
    const auto decoded = append_and_decode(table, key, bytes, now);
    if (!decoded || decoded->text.empty()) return;
    log_decoded(f.pid, decoded->encoding, decoded->first, decoded->text);
    if (auto ev = feed_sse_chunk(table, reassembler, key, conn_id, f.comm, f.pid, decoded->text))
        out.push_back(std::move(*ev));
}

// A plain answer's body so far, taken when it is whole (or when its end cannot be known).
struct PlainBody {
    std::string bytes;
    ContentEncoding encoding = ContentEncoding::None;
    bool chunked = false;
    bool final = false;  // the body is complete: it is parsed once, now
};

std::optional<PlainBody> gather_plain_body(ConnectionTable& table, const ConnectionKey& key, std::string_view bytes,
                                           ConnectionTable::Clock::time_point now) {
    auto taken = table.with_entry(key, [&](ConnectionBuffer& b) -> std::optional<PlainBody> {
        b.last_activity = now;
        if (b.plain_done) return std::nullopt;
        if (b.chunk_pending.size() + bytes.size() > kPlainBodyLimit) {
            b.chunk_pending.clear();
            b.plain_done = true;
            return std::nullopt;
        }
        b.chunk_pending.append(bytes);
        PlainBody body;
        body.encoding = b.content_encoding;
        body.chunked = b.chunked;
        if (b.content_length) {
            body.final = b.chunk_pending.size() >= *b.content_length;
        } else if (b.chunked) {
            body.final = chunked_body_complete(b.chunk_pending);
        }
        if (!body.final && (b.content_length || b.chunked)) return std::nullopt;
        if (body.final) {
            body.bytes = std::move(b.chunk_pending);
            b.chunk_pending.clear();
            if (b.content_length && body.bytes.size() > *b.content_length)
                body.bytes.resize(static_cast<size_t>(*b.content_length));
            b.plain_done = true;
        } else {
            body.bytes = b.chunk_pending;  // no framing: tried as it grows
        }
        return body;
    });
    if (!taken || !*taken) return std::nullopt;
    return std::move(**taken);
}

std::optional<SecurityEvent> parse_plain_body(ConnectionTable& table, const ConnectionKey& key,
                                              const InboundFragment& f, const PlainBody& body) {
    std::string text;
    if (!body.chunked) {
        text = decode_whole_stream(body.bytes, body.encoding).value_or(std::string());
    } else if (body.encoding != ContentEncoding::None) {
        text = decode_response_body(body.bytes, body.encoding);
    } else {
        text = strip_chunked_encoding(body.bytes);
    }
    if (text.empty()) return std::nullopt;
    auto ev = try_parse_json_response(text, f.pid, f.comm);
    if (ev && !body.final) table.with_entry(key, [](ConnectionBuffer& b) {
        b.plain_done = true;
        b.chunk_pending.clear();
    });
    return ev;
}

void handle_plain_bytes(ConnectionTable& table, const ConnectionKey& key, const InboundFragment& f,
                        std::string_view bytes, ConnectionTable::Clock::time_point now,
                        std::vector<SecurityEvent>& out) {
    const auto body = gather_plain_body(table, key, bytes, now);
    if (!body) return;
    if (auto ev = parse_plain_body(table, key, f, *body)) out.push_back(std::move(*ev));
}

}  // namespace

std::optional<SecurityEvent> feed_sse_chunk(ConnectionTable& table, sse::SseReassembler& reassembler,
                                            const ConnectionKey& key, std::string_view conn_id,
                                            std::string_view comm, uint32_t pid, std::string_view text) {
    if (info_enabled())
        log::info(kLogSseFeed,
                  {{"pid", pid}, {"len", text.size()}, {"preview", mask::mask_first_chars(text, kPreviewChars)}});
    reassembler.feed_chunk(conn_id, text);

    bool ends = false;
    for (const auto marker : kEndMarkers) ends = ends || text.find(marker) != std::string_view::npos;
    // What the stream holds counts toward the table's bound.
    const size_t held = ends ? 0 : reassembler.stream_bytes(conn_id);
    table.with_entry(key, [&](ConnectionBuffer& b) {
        if (b.conn_id != conn_id) return;
        b.stream_bytes = held;
        if (ends) b.stream_active = false;
    });
    if (!ends) return std::nullopt;
    auto ev = reassembler.finish_stream(conn_id, comm, pid);
    if (!ev) return std::nullopt;
    const auto& ctx = ev->llm_context;
    log::info(kLogStreamCaptured, {{"pid", pid},
                                   {"model", ctx && ctx->model ? *ctx->model : std::string()},
                                   {"has_tool_call", ev->kind == EventKind::LlmToolCall}});
    return ev;
}

std::optional<SecurityEvent> try_parse_json_response(std::string_view text, uint32_t pid, std::string_view comm) {
    const auto parsed = json::parse(utf8::trim_white_space(text));
    if (!parsed) return std::nullopt;
    const json::Value& root = *parsed;
    const auto model = resp_string(resp_member(&root, "model"));
    if (!model) return std::nullopt;

    const json::Value* choices = resp_member(&root, "choices");
    const json::Value* content = resp_member(&root, "content");
    std::string provider;
    std::optional<std::string> answer;
    std::optional<std::string> tool;
    if (choices) {
        provider = "openai";
        const json::Value* message = resp_member(resp_first(choices), "message");
        answer = resp_string(resp_member(message, "content"));
        tool = resp_string(resp_member(resp_member(resp_first(resp_member(message, "tool_calls")), "function"), "name"));
    } else if (content && resp_string(resp_member(&root, "type")) == "message") {
        provider = "anthropic";
        answer = resp_string(resp_member(resp_first(content), "text"));
        if (content->is_array()) {
            for (const auto& block : *content) {
                if (resp_string(resp_member(&block, "type")) == "tool_use") {
                    tool = resp_string(resp_member(&block, "name"));
                    break;
                }
            }
        }
    } else {
        return std::nullopt;
    }

    std::optional<TokenUsage> usage;
    if (const json::Value* u = resp_member(&root, "usage")) {
        TokenUsage t;
        const json::Value* in = resp_member(u, "input_tokens");
        const json::Value* out = resp_member(u, "output_tokens");
        t.input_tokens = resp_count(in ? in : resp_member(u, "prompt_tokens"));
        t.output_tokens = resp_count(out ? out : resp_member(u, "completion_tokens"));
        if (t.input_tokens || t.output_tokens) usage = t;
    }

    log::info(kLogPlainResponse, {{"pid", pid}, {"provider", provider}, {"model", *model}, {"has_tool", tool.has_value()}});
    SecurityEvent ev = capture_event("ssl-llm-", tool ? EventKind::LlmToolCall : EventKind::LlmResponse, pid, comm,
                                     provider + ":" + *model, std::nullopt);
    LlmContext ctx;
    ctx.provider = provider;
    ctx.model = *model;
    if (answer) ctx.response_text = mask::mask_text(*answer);
    ctx.tool_call = std::move(tool);
    ctx.usage = usage;
    ctx.response_ts = time::now();
    ev.llm_context = std::move(ctx);
    return ev;
}

std::vector<SecurityEvent> process_response_fragment(ConnectionTable& table, sse::SseReassembler& reassembler,
                                                     const ConnectionKey& key, const InboundFragment& f,
                                                     ConnectionTable::Clock::time_point now) {
    std::vector<SecurityEvent> out;
    const auto view = table.with_entry(key, [](ConnectionBuffer& b) -> std::optional<ResponseView> {
        if (!b.stream_active) return std::nullopt;
        return ResponseView{b.conn_id, b.is_sse, b.headers_done, walks_chunks(b), b.plain_done};
    });
    if (!view || !*view) return out;
    const ResponseView& v = **view;

    if (v.headers_done) {
        if (!v.is_sse) {
            if (!v.plain_done) handle_plain_bytes(table, key, f, f.data, now, out);
        } else if (v.walked) {
            feed_decoded(table, reassembler, key, f, v.conn_id, f.data, now, out);
        } else {
            if (utf8::is_valid(f.data)) {
                if (auto ev = feed_sse_chunk(table, reassembler, key, v.conn_id, f.comm, f.pid, f.data))
                    out.push_back(std::move(*ev));
            }
            table.with_entry(key, [&](ConnectionBuffer& b) { b.last_activity = now; });
        }
        return out;
    }

    // The head: gathered while it is short, the headers looked for only there.
    const auto head = table.with_entry(key, [&](ConnectionBuffer& b) -> std::optional<std::string> {
        if (b.response_head.size() <= kResponseHeadAppendLimit) b.response_head.append(f.data);
        b.last_activity = now;
        const size_t h = b.response_head.find("\r\n\r\n");
        if (h == std::string::npos) return std::nullopt;
        std::string copy = std::move(b.response_head);
        b.response_head.clear();
        return copy;
    });
    if (!head || !*head) return out;
    const std::string& bytes = **head;
    const size_t h = bytes.find("\r\n\r\n");
    const std::string_view block = std::string_view(bytes).substr(0, h);
    const std::string_view body = std::string_view(bytes).substr(h + 4);

    const bool is_sse = sse::is_sse_response(block);
    const ContentEncoding encoding = detect_content_encoding(block);
    const bool chunked = is_chunked_response(block);
    const auto length = content_length_of(block);
    if (info_enabled()) {
        const std::string shown =
            utf8::is_valid(block) ? mask::mask_first_chars(block, kHeaderLogChars) : std::string(kBinaryHeaders);
        log::info(kLogResponseHeaders, {{"pid", f.pid},
                                        {"sse", is_sse},
                                        {"encoding", content_encoding_debug_name(encoding)},
                                        {"headers", shown}});
    }
    const bool present = table.with_entry(key, [&](ConnectionBuffer& b) {
        b.headers_done = true;
        b.is_sse = is_sse;
        b.content_encoding = encoding;
        b.chunked = chunked;
        b.content_length = length;
        b.last_activity = now;
    });
    if (!present) return out;

    if (!is_sse) {
        handle_plain_bytes(table, key, f, body, now, out);
    } else if (encoding != ContentEncoding::None || chunked) {
        feed_decoded(table, reassembler, key, f, v.conn_id, body, now, out);
    } else if (!body.empty() && utf8::is_valid(body)) {
        if (auto ev = feed_sse_chunk(table, reassembler, key, v.conn_id, f.comm, f.pid, body))
            out.push_back(std::move(*ev));
    }
    return out;
}

}  // namespace hv::ssl_sniff
