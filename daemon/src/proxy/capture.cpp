#include "proxy/capture.hpp"

#include <string>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/mask.hpp"
#include "proxy/framer.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "request_text/extract.hpp"
#include "request_text/internal_prompt.hpp"

namespace hv::forward_proxy {
namespace {

constexpr std::string_view kPromptLog = "Forward proxy captured LLM prompt";
constexpr std::string_view kResponseLog = "Forward proxy captured LLM response";
constexpr std::string_view kAgentProcess = "agent";
constexpr std::size_t kPromptPreviewChars = 80;

}  // namespace

void capture_prompt(std::uint32_t pid, std::string_view host, std::string_view path, sse::LlmProvider provider,
                    std::string_view message, const async::Sender<SecurityEvent>& events, bool truncated) {
    const std::size_t blank = message.find("\r\n\r\n");
    if (blank == std::string_view::npos) return;
    std::string_view body = message.substr(blank + 4);
    if (truncated) {
        // The body is read up to kCaptureSlackBytes before the copy's end, on a character
        // boundary, and back before any key that place falls into.
        std::size_t pos = body.size() > kCaptureSlackBytes ? body.size() - kCaptureSlackBytes : 0;
        while (pos > 0 && (static_cast<unsigned char>(body[pos]) & 0xC0) == 0x80) --pos;
        body = body.substr(0, mask::clear_cut(body, pos));
    }
    if (!utf8::is_valid(body)) return;
    std::string text = ssl_sniff::strip_chunked_encoding(body);
    if (text.empty()) text = std::string(body);

    std::optional<std::string> prompt;
    if (auto v = json::parse(text)) {
        prompt = ssl_sniff::extract_prompt_from_request(*v);
    } else if (auto m = ssl_sniff::extract_user_message_regex(text)) {
        prompt = "[user] " + *m;
    }
    if (!prompt || ssl_sniff::is_internal_prompt(prompt)) return;
    std::optional<std::string> model = ssl_sniff::extract_model_from_body(text);
    const std::string provider_text(sse::provider_name(provider));

    log::info(kPromptLog, {{"pid", std::to_string(pid)},
                           {"host", std::string(host)},
                           {"provider", provider_text},
                           {"prompt", mask::mask_first_chars(*prompt, kPromptPreviewChars)}});

    const time::Timestamp now = time::now();
    const std::int64_t ns = time::unix_nanos(now);
    SecurityEvent e;
    e.id = "fwdproxy-" + std::to_string(pid) + "-" + std::to_string(ns < 0 ? 0 : ns);
    e.kind = EventKind::LlmRequest;
    e.pid = pid;
    e.uid = 0;
    e.process = std::string(kAgentProcess);
    e.target = model ? provider_text + ":" + *model : std::string(host) + mask::mask_path(path);
    e.allowed = true;
    e.timestamp = now;
    LlmContext ctx;
    ctx.provider = provider_text;
    ctx.model = std::move(model);
    ctx.response_text = mask::mask_text(*prompt);
    ctx.response_ts = now;
    e.llm_context = std::move(ctx);
    (void)events.try_send(std::move(e));
}

void capture_response(std::string_view message, std::size_t head_end, bool chunked, sse::LlmProvider provider,
                      std::string_view stream_id, std::uint32_t pid, const async::Sender<SecurityEvent>& events) {
    const std::size_t blank = message.find("\r\n\r\n");
    const std::string head = utf8::to_lower(utf8::sanitize(message.substr(0, blank)));
    if (head.find("content-encoding: gzip") != std::string::npos ||
        head.find("content-encoding: br") != std::string::npos)
        return;
    const std::string raw = utf8::sanitize(message.substr(std::min(head_end, message.size())));
    const std::string body = chunked ? ssl_sniff::strip_chunked_encoding(raw) : raw;

    sse::SseReassembler reassembler;
    reassembler.start_stream(stream_id, provider);
    reassembler.feed_chunk(stream_id, body);
    auto event = reassembler.finish_stream(stream_id, kAgentProcess, pid);
    if (!event) return;
    log::info(kResponseLog, {{"conn_id", std::string(stream_id)}});
    (void)events.try_send(std::move(*event));
}

}  // namespace hv::forward_proxy
