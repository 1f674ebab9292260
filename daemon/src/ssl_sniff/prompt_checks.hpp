#pragma once
// The in-process checks of one captured request taken for analysis, and its llm_request event.
// Observe-only; any thread; no waits but the DLP engine's lock-free switches.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/event.hpp"
#include "proxy/sse.hpp"

namespace hv::secrets {
class DlpEngine;
}

namespace hv::ssl_sniff {

inline constexpr std::string_view kLogPiiPromptBody = "DLP: PII detected in LLM prompt body";
inline constexpr std::string_view kLogPiiPrompt = "PII detected in outbound LLM request";
inline constexpr std::string_view kLogOffensivePrompt = "Offensive prompt detected in LLM request";
inline constexpr std::string_view kLogHeuristicInjection = "INJECTION DETECTED in outbound LLM prompt (heuristic)";

struct CapturedRequest {
    uint32_t pid = 0;
    uint64_t ssl = 0;
    std::string_view comm;
    std::optional<sse::LlmProvider> provider;
    std::string_view target;  // the entry's "{host}:{path}"
    std::string_view body;    // as received
};

// The "dlppii-" event for personal data in the first 128 KiB of a UTF-8 body; none otherwise.
std::optional<SecurityEvent> body_pii_event(const secrets::DlpEngine& dlp, const CapturedRequest& req);

// The checks on the prompt, in order: personal data ("dlp-pii-"), offensive ("offensive-"),
// heuristic injection ("injection-", only for the injection and jailbreak verdicts). The
// personal-data check sets `event_prompt` to the redacted prompt when it masked anything (the
// prompt as given otherwise); the other checks see the prompt as given.
std::vector<SecurityEvent> prompt_check_events(const secrets::DlpEngine& dlp, const CapturedRequest& req,
                                               const std::string& prompt, std::string& event_prompt);

// "ssl-req-{pid}-{ssl hex}-{nanos}", targeted "{provider}:{model}" when a model was found, else
// the entry's target; its context carries the provider name ("" for none), the model and the
// prompt as analysed.
SecurityEvent llm_request_event(const CapturedRequest& req, const std::optional<std::string>& model,
                                std::optional<std::string> event_prompt);

}  // namespace hv::ssl_sniff
