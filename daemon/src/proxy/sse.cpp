#include "proxy/sse.hpp"

#include <array>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/log.hpp"
#include "common/mask.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

namespace hv::sse {
namespace {

constexpr std::string_view kCapWarning = "SSE stream exceeded 1 MB buffer cap — stopping reassembly";
constexpr std::string_view kViolationWarning = "SSE tool call touches a sensitive file";
constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kDoneMarker = "[DONE]";

constexpr std::array<std::string_view, 22> kSensitivePatterns = {
    "id_rsa",      "id_ed25519", "id_ecdsa",    "id_dsa", ".ssh/",  ".aws/credentials", ".aws/config",
    ".env",        ".npmrc",     ".pypirc",     ".netrc", "credentials", "keychain",     "vault",
    "passwd",      "shadow",     "private_key", "secret", "token",  "api_key",          ".kube/config",
    ".docker/config",
};

// ---------------------------------------------------------------------------------------
// JSON lookups: a member of anything but an object, or a missing one, is nothing.

const json::Value* sse_member(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

const std::string* sse_string(const json::Value* v) {
    return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

const std::string* sse_string_member(const json::Value& v, std::string_view key) {
    return sse_string(sse_member(v, key));
}

// A token count: a non-negative integer, anything else none.
std::optional<uint64_t> sse_count(const json::Value* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer()) {
        const auto i = v->get<int64_t>();
        if (i >= 0) return static_cast<uint64_t>(i);
    }
    return std::nullopt;
}

void sse_append_text(StreamState& s, std::string_view piece) {
    if (s.text.size() <= kTextAppendLimit) s.text.append(piece);
}

void sse_begin_tool(StreamState& s, const std::string& name) {
    s.tool_calls.push_back(name);
    s.current_tool = name;
    s.tool_arguments.clear();
}

bool sse_is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// ---------------------------------------------------------------------------------------
// UTF-8 across chunk boundaries: a character may be split between two chunks.

// Length of the sequence a lead byte starts (0 for a byte that starts none).
size_t sse_sequence_length(unsigned char b) {
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

// True when `bytes` (shorter than its sequence) could still begin a well-formed sequence.
bool sse_is_unfinished_sequence(std::string_view bytes) {
    if (bytes.empty()) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t need = sse_sequence_length(p[0]);
    if (need <= bytes.size()) return false;
    unsigned char lo = 0x80, hi = 0xBF;
    if (p[0] == 0xE0) lo = 0xA0;
    if (p[0] == 0xED) hi = 0x9F;
    if (p[0] == 0xF0) lo = 0x90;
    if (p[0] == 0xF4) hi = 0x8F;
    for (size_t k = 1; k < bytes.size(); ++k) {
        if (k == 1 ? (p[k] < lo || p[k] > hi) : !sse_is_continuation(p[k])) return false;
    }
    return true;
}

// Checks `bytes` as UTF-8 whose last character may be unfinished; on success `tail` is that
// unfinished end (0 to 3 bytes).
bool sse_valid_with_tail(std::string_view bytes, std::string_view& tail) {
    const size_t valid = utf8::valid_prefix(bytes);
    tail = bytes.substr(valid);
    return tail.empty() || sse_is_unfinished_sequence(tail);
}

// Is `chunk` UTF-8 once joined to the unfinished character `carry` of the chunks before it?
// On success `carry` becomes the chunk's own unfinished end.
bool sse_accept_utf8(std::string& carry, std::string_view chunk) {
    std::string_view rest = chunk;
    std::string joined;
    if (!carry.empty()) {
        const size_t need = sse_sequence_length(static_cast<unsigned char>(carry[0]));
        const size_t take = std::min(need - carry.size(), chunk.size());
        joined = carry;
        joined.append(chunk.substr(0, take));
        rest = chunk.substr(take);
        if (joined.size() < need) {
            if (!sse_is_unfinished_sequence(joined)) return false;
            carry = std::move(joined);
            return true;
        }
        if (!utf8::is_valid(joined)) return false;
    }
    std::string_view tail;
    if (!sse_valid_with_tail(rest, tail)) return false;
    carry.assign(tail);
    return true;
}

// ---------------------------------------------------------------------------------------
// Lines

// Warnings are written after the lock is released.
struct PendingLog {
    enum class What { Cap, Violation } what;
    std::string first;   // conn_id, or the tool
    std::string reason;  // of a violation
    uint64_t bytes = 0;  // of a stream past the cap
};

// The tool call in progress ended: check it, then forget it.
void sse_end_tool_call(StreamState& s, std::vector<PendingLog>& logs) {
    if (s.current_tool) {
        if (auto v = check_tool_call_policy(*s.current_tool, s.tool_arguments))
            logs.push_back({PendingLog::What::Violation, std::move(v->tool), std::move(v->reason)});
    }
    s.current_tool.reset();
    s.tool_arguments.clear();
}

bool sse_ends_tool_call(const json::Value& event) {
    if (const std::string* type = sse_string_member(event, "type"); type && *type == "content_block_stop") return true;
    const json::Value* choices = sse_member(event, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return false;
    const std::string* reason = sse_string_member(choices->front(), "finish_reason");
    return reason && *reason == "tool_calls";
}

// One line of the stream, without its "\n" (and the "\r" before it).
void sse_apply_line(StreamState& s, std::string_view line, std::vector<PendingLog>& logs) {
    if (line.size() < kDataPrefix.size() || !line.starts_with(kDataPrefix)) return;
    const std::string_view payload = line.substr(kDataPrefix.size());
    if (payload == kDoneMarker) return;
    auto event = json::parse(payload);
    if (!event) return;
    switch (s.provider) {
        case LlmProvider::Anthropic: parse_anthropic_chunk(s, *event); break;
        case LlmProvider::Google: parse_google_chunk(s, *event); break;
        case LlmProvider::OpenAi:
        case LlmProvider::Local: parse_openai_chunk(s, *event); break;
    }
    if (sse_ends_tool_call(*event)) sse_end_tool_call(s, logs);
}

void sse_apply_ended_line(StreamState& s, std::string_view line, std::vector<PendingLog>& logs) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    sse_apply_line(s, line, logs);
}

// Applies every line the chunk finishes; its unfinished last line waits for the next chunk.
void sse_apply_chunk(StreamState& s, std::string_view chunk, std::vector<PendingLog>& logs) {
    size_t pos = 0;
    if (!s.partial_line.empty() || s.skip_to_line_end) {
        const size_t nl = chunk.find('\n');
        if (nl == std::string_view::npos) {
            if (!s.skip_to_line_end) s.partial_line.append(chunk);
            return;
        }
        if (s.skip_to_line_end) {
            s.skip_to_line_end = false;
        } else {
            s.partial_line.append(chunk.substr(0, nl));
            const std::string line = std::move(s.partial_line);
            s.partial_line.clear();
            sse_apply_ended_line(s, line, logs);
        }
        pos = nl + 1;
    }
    while (true) {
        const size_t nl = chunk.find('\n', pos);
        if (nl == std::string_view::npos) break;
        sse_apply_ended_line(s, chunk.substr(pos, nl - pos), logs);
        pos = nl + 1;
    }
    s.partial_line.assign(chunk.substr(pos));
}

// A chunk that is left out loses the line it falls in: the kept start of that line is dropped,
// and unless the chunk ended a line, so is the start of the next chunk up to its first "\n".
void sse_drop_chunk(StreamState& s, std::string_view chunk) {
    s.partial_line.clear();
    s.utf8_carry.clear();
    s.skip_to_line_end = chunk.empty() ? s.skip_to_line_end : chunk.back() != '\n';
}

void sse_emit(const std::vector<PendingLog>& logs) {
    for (const auto& l : logs) {
        if (l.what == PendingLog::What::Cap) log::warn(kCapWarning, {{"conn_id", l.first}, {"bytes", l.bytes}});
        else log::warn(kViolationWarning, {{"tool", l.first}, {"reason", l.reason}});
    }
}

struct SseKeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct SseKeyEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

}  // namespace

std::string_view provider_name(LlmProvider p) {
    switch (p) {
        case LlmProvider::OpenAi: return "openai";
        case LlmProvider::Anthropic: return "anthropic";
        case LlmProvider::Google: return "google";
        case LlmProvider::Local: return "local";
    }
    return "openai";
}

// ---------------------------------------------------------------------------------------
// Reassembler

struct SseReassembler::Shared {
    mutable std::mutex mutex;
    std::unordered_map<std::string, StreamState, SseKeyHash, SseKeyEq> streams;
};

SseReassembler::SseReassembler() : shared_(std::make_shared<Shared>()) {}

void SseReassembler::start_stream(std::string_view key, LlmProvider provider) {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->streams.find(key);
    if (it == shared_->streams.end()) shared_->streams.emplace(std::string(key), StreamState(provider));
    else it->second = StreamState(provider);
}

void SseReassembler::feed_chunk(std::string_view key, std::string_view chunk) {
    std::vector<PendingLog> logs;
    {
        std::lock_guard lock(shared_->mutex);
        auto it = shared_->streams.find(key);
        if (it == shared_->streams.end()) return;
        StreamState& s = it->second;
        if (!sse_accept_utf8(s.utf8_carry, chunk)) {
            sse_drop_chunk(s, chunk);
            return;
        }
        s.bytes += chunk.size();
        if (s.bytes > kStreamByteCap) {
            // What came before the cap stays; the line the cap cut is lost.
            s.partial_line.clear();
            s.skip_to_line_end = false;
            logs.push_back({PendingLog::What::Cap, std::string(key), {}, s.bytes});
        } else {
            sse_apply_chunk(s, chunk, logs);
        }
    }
    sse_emit(logs);
}

std::optional<SecurityEvent> SseReassembler::finish_stream(std::string_view key, std::string_view process,
                                                          uint32_t pid) {
    std::vector<PendingLog> logs;
    std::optional<SecurityEvent> out;
    {
        std::lock_guard lock(shared_->mutex);
        auto it = shared_->streams.find(key);
        if (it == shared_->streams.end()) return std::nullopt;
        StreamState s = std::move(it->second);
        shared_->streams.erase(it);
        if (!s.partial_line.empty() && s.bytes <= kStreamByteCap) sse_apply_line(s, s.partial_line, logs);

        const time::Timestamp now = time::now();
        const int64_t nanos = time::unix_nanos(now);
        SecurityEvent ev;
        ev.id = "llm-" + std::to_string(pid) + "-" + std::to_string(nanos > 0 ? nanos : 0);
        ev.kind = s.tool_calls.empty() ? EventKind::LlmResponse : EventKind::LlmToolCall;
        ev.pid = pid;
        ev.uid = 0;
        ev.process = std::string(process);
        const std::string_view provider = provider_name(s.provider);
        ev.target = std::string(provider);
        if (s.model) {
            ev.target += ':';
            ev.target += *s.model;
        }
        ev.allowed = true;
        ev.timestamp = now;
        LlmContext ctx;
        ctx.provider = std::string(provider);
        ctx.model = s.model;
        if (!s.text.empty()) {
            // Masked whole before the cut, so that a key the cut falls into is still found.
            std::string text = mask::mask_text(s.text);
            if (text.size() <= kEventTextBytes) {
                ctx.response_text = std::move(text);
            } else {
                size_t start = text.size() - kEventTextBytes;
                while (start < text.size() && sse_is_continuation(static_cast<unsigned char>(text[start]))) ++start;
                ctx.response_text = text.substr(start);
            }
        }
        if (!s.tool_calls.empty()) ctx.tool_call = s.tool_calls.front();
        if (s.input_tokens || s.output_tokens) ctx.usage = TokenUsage{s.input_tokens, s.output_tokens};
        ctx.response_ts = now;
        ev.llm_context = std::move(ctx);
        out = std::move(ev);
    }
    sse_emit(logs);
    return out;
}

size_t SseReassembler::stream_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->streams.size();
}

size_t SseReassembler::stream_bytes(std::string_view key) const {
    std::lock_guard lock(shared_->mutex);
    const auto it = shared_->streams.find(key);
    if (it == shared_->streams.end()) return 0;
    const StreamState& s = it->second;
    size_t n = sizeof(StreamState) + s.text.capacity() + s.tool_arguments.capacity() + s.partial_line.capacity() +
               s.utf8_carry.capacity();
    for (const auto& t : s.tool_calls) n += sizeof(std::string) + t.capacity();
    if (s.model) n += s.model->capacity();
    if (s.current_tool) n += s.current_tool->capacity();
    return n;
}

// ---------------------------------------------------------------------------------------
// Chunk parsers

void parse_openai_chunk(StreamState& s, const json::Value& event) {
    if (!s.model) {
        if (const std::string* m = sse_string_member(event, "model")) s.model = *m;
    }
    if (const json::Value* choices = sse_member(event, "choices"); choices && choices->is_array()) {
        for (const auto& choice : *choices) {
            const json::Value* delta = sse_member(choice, "delta");
            if (!delta) continue;
            if (const std::string* content = sse_string_member(*delta, "content")) sse_append_text(s, *content);
            const json::Value* calls = sse_member(*delta, "tool_calls");
            if (!calls || !calls->is_array()) continue;
            for (const auto& call : *calls) {
                const json::Value* function = sse_member(call, "function");
                if (!function) continue;
                if (const std::string* name = sse_string_member(*function, "name")) sse_begin_tool(s, *name);
                if (const std::string* args = sse_string_member(*function, "arguments")) s.tool_arguments += *args;
            }
        }
    }
    if (const json::Value* usage = sse_member(event, "usage")) {
        s.input_tokens = sse_count(sse_member(*usage, "prompt_tokens"));
        s.output_tokens = sse_count(sse_member(*usage, "completion_tokens"));
    }
}

void parse_anthropic_chunk(StreamState& s, const json::Value& event) {
    const std::string* type = sse_string_member(event, "type");
    if (!type) return;
    if (*type == "message_start") {
        const json::Value* message = sse_member(event, "message");
        if (!message) return;
        const std::string* model = sse_string_member(*message, "model");
        s.model = model ? std::optional<std::string>(*model) : std::nullopt;
        if (const json::Value* usage = sse_member(*message, "usage"))
            s.input_tokens = sse_count(sse_member(*usage, "input_tokens"));
    } else if (*type == "message_delta") {
        if (const json::Value* usage = sse_member(event, "usage"))
            s.output_tokens = sse_count(sse_member(*usage, "output_tokens"));
    } else if (*type == "content_block_start") {
        const json::Value* block = sse_member(event, "content_block");
        if (!block) return;
        const std::string* block_type = sse_string_member(*block, "type");
        const std::string* name = sse_string_member(*block, "name");
        if (block_type && *block_type == "tool_use" && name) sse_begin_tool(s, *name);
    } else if (*type == "content_block_delta") {
        const json::Value* delta = sse_member(event, "delta");
        if (!delta) return;
        const std::string* delta_type = sse_string_member(*delta, "type");
        if (!delta_type) return;
        if (*delta_type == "text_delta") {
            if (const std::string* text = sse_string_member(*delta, "text")) sse_append_text(s, *text);
        } else if (*delta_type == "input_json_delta") {
            if (const std::string* part = sse_string_member(*delta, "partial_json")) {
                sse_append_text(s, *part);
                s.tool_arguments += *part;
            }
        }
    }
}

void parse_google_chunk(StreamState& s, const json::Value& event) {
    const json::Value* response = sse_member(event, "response");
    const json::Value& root = response ? *response : event;
    if (const json::Value* candidates = sse_member(root, "candidates"); candidates && candidates->is_array()) {
        for (const auto& candidate : *candidates) {
            const json::Value* content = sse_member(candidate, "content");
            const json::Value* parts = content ? sse_member(*content, "parts") : nullptr;
            if (!parts || !parts->is_array()) continue;
            for (const auto& part : *parts) {
                const json::Value* thought = sse_member(part, "thought");
                if ((thought && thought->is_boolean() && thought->get<bool>()) || sse_member(part, "thoughtSignature"))
                    continue;
                if (const std::string* text = sse_string_member(part, "text")) sse_append_text(s, *text);
                if (const json::Value* call = sse_member(part, "functionCall")) {
                    if (const std::string* name = sse_string_member(*call, "name")) s.tool_calls.push_back(*name);
                }
            }
        }
    }
    if (const json::Value* usage = sse_member(root, "usageMetadata")) {
        s.input_tokens = sse_count(sse_member(*usage, "promptTokenCount"));
        s.output_tokens = sse_count(sse_member(*usage, "candidatesTokenCount"));
    }
    if (!s.model) {
        if (const std::string* version = sse_string_member(root, "modelVersion")) s.model = *version;
    }
}

// ---------------------------------------------------------------------------------------
// Request, response and tool-call tests

bool is_sse_response(std::string_view header_bytes) {
    if (!utf8::is_valid(header_bytes)) return false;
    const std::string lower = utf8::to_lower(header_bytes);
    return lower.find("content-type: text/event-stream") != std::string::npos ||
           lower.find("content-type:text/event-stream") != std::string::npos;
}

std::optional<LlmProvider> detect_llm_provider(std::string_view host, std::string_view path) {
    const std::string h = utf8::to_lower(host);
    auto has = [](std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; };
    if ((has(h, "api.openai.com") || has(h, "openai.azure.com")) && has(path, "/completions")) return LlmProvider::OpenAi;
    if (has(h, "api.anthropic.com") && has(path, "/messages")) return LlmProvider::Anthropic;
    if ((has(h, "generativelanguage.googleapis.com") || has(h, "aiplatform.googleapis.com") ||
         has(h, "cloudcode-pa.googleapis.com")) &&
        (has(path, "generateContent") || has(path, "streamGenerateContent") || has(path, "countTokens")))
        return LlmProvider::Google;
    if ((has(h, "localhost") || has(h, "127.0.0.1")) && has(path, "/api/chat")) return LlmProvider::Local;
    return std::nullopt;
}

std::optional<std::string_view> is_sensitive_target(std::string_view text) {
    const std::string lower = utf8::to_lower(text);
    for (std::string_view p : kSensitivePatterns)
        if (lower.find(p) != std::string::npos) return p;
    return std::nullopt;
}

std::optional<ToolCallViolation> check_tool_call_policy(std::string_view tool, std::string_view arguments) {
    static constexpr std::array<std::string_view, 6> kFileTools = {"read",  "view",      "edit",
                                                                   "write", "read_file", "str_replace_editor"};
    static constexpr std::array<std::string_view, 6> kShellTools = {"run",     "bash",    "shell",
                                                                    "execute", "command", "terminal"};
    static constexpr std::array<std::string_view, 4> kFileMembers = {"file_path", "path", "filename", "file"};
    static constexpr std::array<std::string_view, 3> kShellMembers = {"command", "cmd", "input"};

    const std::string name = utf8::to_lower(tool);
    auto one_of = [&name](const auto& names) {
        for (std::string_view n : names)
            if (name == n) return true;
        return false;
    };
    const bool file_tool = one_of(kFileTools) || name.find("file") != std::string::npos;
    const bool shell_tool = one_of(kShellTools);
    if (!file_tool && !shell_tool) return std::nullopt;

    auto violation = [&tool](std::string_view target, std::string_view what, std::string_view pattern) {
        return ToolCallViolation{std::string(tool), std::string(target),
                                 std::string(what) + ": matched pattern '" + std::string(pattern) + "'"};
    };
    constexpr std::string_view kFileReason = "Sensitive file access blocked";
    constexpr std::string_view kShellReason = "Shell command targets sensitive file";

    if (auto args = json::parse(arguments)) {
        if (file_tool) {
            for (std::string_view m : kFileMembers) {
                const std::string* v = sse_string_member(*args, m);
                if (!v) continue;
                if (auto p = is_sensitive_target(*v)) return violation(*v, kFileReason, *p);
            }
        }
        if (shell_tool) {
            for (std::string_view m : kShellMembers) {
                const std::string* v = sse_string_member(*args, m);
                if (!v) continue;
                if (auto p = is_sensitive_target(*v)) return violation(utf8::first_chars(*v, kShellTargetChars), kShellReason, *p);
            }
        }
    }
    if (auto p = is_sensitive_target(arguments)) {
        if (arguments.find('/') != std::string_view::npos || arguments.find('\\') != std::string_view::npos)
            return violation(utf8::first_chars(arguments, kShellTargetChars), kFileReason, *p);
    }
    return std::nullopt;
}

}  // namespace hv::sse
