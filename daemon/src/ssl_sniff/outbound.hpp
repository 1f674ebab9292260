#pragma once
// The data-loss checks of one captured outbound TLS fragment of an agent process: keys sent to
// the wrong destination, personal data, base64-hidden data. Observe-only: every event has
// `allowed` true. Any thread; waits only for the DLP engine's route lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/event.hpp"

namespace hv::secrets {
class DlpEngine;
}

namespace hv::ssl_sniff {

inline constexpr std::string_view kLogDlpBlocked = "DLP: exfiltration detected via SSL (observe-only)";
inline constexpr std::string_view kLogDlpWarned = "DLP: sensitive data detected in outbound SSL";
inline constexpr std::string_view kLogPiiOutbound = "DLP: PII detected in outbound LLM request";
inline constexpr std::string_view kLogBase64Exfil =
    "BASE64 EXFIL: multi-layer encoded data in outbound request";

struct OutboundFragment {
    uint32_t pid = 0;
    std::string_view comm;
    std::string_view host;  // from the request head; empty when it named none
    std::string_view path;  // as sent; events show it masked ("{host}{masked path}")
    std::string_view text;  // the whole fragment, valid UTF-8
};

// Key routing (any non-empty host, provider hosts included: a key sent to the wrong provider
// must be seen; the allowed destinations are compared with the host without its port and a
// trailing dot, while events and warnings name the host as sent), personal data on the first
// 131,072 bytes, and base64 blobs for hosts off the always-allowed list. The events in that
// order, each also logged at WARN.
std::vector<SecurityEvent> outbound_dlp_events(const secrets::DlpEngine& dlp, const OutboundFragment& f);

// Nanoseconds since the Unix epoch for event ids; 0 when the time does not fit.
uint64_t event_nanos(time::Timestamp t);

// An observe-only capture event "{prefix}{pid}-{nanos}" stamped now: uid 0, allowed true.
SecurityEvent capture_event(std::string_view prefix, EventKind kind, uint32_t pid, std::string_view comm,
                            std::string target, std::optional<std::string> reason);

// The texts joined with ", ".
std::string join_list(const std::vector<std::string>& parts);

}  // namespace hv::ssl_sniff
