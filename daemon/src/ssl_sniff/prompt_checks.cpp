#include "ssl_sniff/prompt_checks.hpp"

#include <charconv>

#include "common/log.hpp"
#include "common/mask.hpp"
#include "common/utf8.hpp"
#include "scanner/injection.hpp"
#include "secrets/dlp.hpp"
#include "ssl_sniff/connection.hpp"
#include "ssl_sniff/offensive.hpp"
#include "ssl_sniff/outbound.hpp"
#include "request_text/text.hpp"

namespace hv::ssl_sniff {

namespace {

std::string checks_provider_text(const std::optional<sse::LlmProvider>& p) {
    return p ? std::string(sse::provider_name(*p)) : std::string();
}

}  // namespace

std::optional<SecurityEvent> body_pii_event(const secrets::DlpEngine& dlp, const CapturedRequest& req) {
    if (!utf8::is_valid(req.body)) return std::nullopt;
    const auto pii = dlp.redact(req.body.substr(0, floor_char_boundary(req.body, kPiiScanBytes)));
    if (pii.count == 0) return std::nullopt;
    const std::string details = join_list(pii.details);
    log::warn(kLogPiiPromptBody, {{"pid", req.pid}, {"comm", req.comm},
                                  {"provider", req.provider ? sse::provider_name(*req.provider) : "none"},
                                  {"findings", details}});
    return capture_event("dlppii-", EventKind::DlpPii, req.pid, req.comm, std::string(req.target),
                         "PII in LLM prompt: " + details);
}

std::vector<SecurityEvent> prompt_check_events(const secrets::DlpEngine& dlp, const CapturedRequest& req,
                                               const std::string& prompt, std::string& event_prompt) {
    std::vector<SecurityEvent> out;
    event_prompt = prompt;

    auto pii = dlp.redact(prompt);
    if (pii.count != 0) {
        const std::string details = join_list(pii.details);
        log::info(kLogPiiPrompt, {{"pid", req.pid}, {"count", pii.count}, {"details", details},
                                  {"action", dlp.pii_action() == config::PiiAction::Block ? "Block" : "Redact"}});
        out.push_back(capture_event("dlp-pii-", EventKind::DlpPii, req.pid, req.comm, std::string(req.target),
                                    "PII detected: " + details));
        event_prompt = std::move(pii.redacted);
    }

    if (const auto category = detect_offensive_prompt(prompt)) {
        log::warn(kLogOffensivePrompt, {{"pid", req.pid}, {"category", *category}});
        out.push_back(capture_event("offensive-", EventKind::OffensivePrompt, req.pid, req.comm,
                                    std::string(req.target), "Offensive prompt: " + std::string(*category)));
    }

    if (const auto found = scanner::heuristic_scan(prompt);
        found && (found->verdict == scanner::InjectionVerdict::InjectionDetected ||
                  found->verdict == scanner::InjectionVerdict::Jailbreak)) {
        const std::string signals = join_list(found->signals);
        log::warn(kLogHeuristicInjection, {{"pid", req.pid}, {"comm", req.comm},
                                           {"confidence", static_cast<double>(found->confidence)},
                                           {"signals", signals}});
        out.push_back(capture_event("injection-", EventKind::PromptInjection, req.pid, req.comm,
                                    std::string(req.target), "Injection: " + signals));
    }
    return out;
}

SecurityEvent llm_request_event(const CapturedRequest& req, const std::optional<std::string>& model,
                                std::optional<std::string> event_prompt) {
    const std::string provider = checks_provider_text(req.provider);
    std::string target = model ? provider + ":" + *model : std::string(req.target);
    SecurityEvent ev = capture_event("ssl-req-", EventKind::LlmRequest, req.pid, req.comm, std::move(target),
                                     std::nullopt);
    // "ssl-req-{pid}-{nanos}" becomes "ssl-req-{pid}-{ssl hex}-{nanos}".
    char hex[20];
    const auto res = std::to_chars(hex, hex + sizeof hex, req.ssl, 16);
    const std::string pid_part = "ssl-req-" + std::to_string(req.pid) + "-";
    ev.id.insert(pid_part.size(), std::string(hex, res.ptr) + "-");
    LlmContext ctx;
    ctx.provider = provider;
    ctx.model = model;
    if (event_prompt) ctx.response_text = mask::mask_text(*event_prompt);
    ctx.response_ts = time::now();
    ev.llm_context = std::move(ctx);
    return ev;
}

}  // namespace hv::ssl_sniff
