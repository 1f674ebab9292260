#include "ssl_sniff/outbound.hpp"

#include <string>

#include "common/log.hpp"
#include "common/mask.hpp"
#include "policy/network.hpp"
#include "secrets/dlp.hpp"
#include "ssl_sniff/connection.hpp"
#include "request_text/text.hpp"

namespace hv::ssl_sniff {

std::string join_list(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

SecurityEvent capture_event(std::string_view prefix, EventKind kind, uint32_t pid, std::string_view comm,
                            std::string target, std::optional<std::string> reason) {
    const auto now = time::now();
    SecurityEvent ev;
    ev.id = std::string(prefix) + std::to_string(pid) + "-" + std::to_string(event_nanos(now));
    ev.kind = kind;
    ev.pid = pid;
    ev.uid = 0;
    ev.process = std::string(comm);
    ev.target = std::move(target);
    ev.allowed = true;
    ev.reason = std::move(reason);
    ev.timestamp = now;
    return ev;
}

namespace {

SecurityEvent outbound_event(std::string_view prefix, EventKind kind, const OutboundFragment& f,
                             std::string reason) {
    return capture_event(prefix, kind, f.pid, f.comm, std::string(f.host) + mask::mask_path(f.path), std::move(reason));
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The destination a Host header names, as the key routes' allowed destinations are written: its
// port and a trailing dot left out and its letters in lower case, as DNS compares names
// ("API.Anthropic.com.:443" is api.anthropic.com).
std::string routing_host(std::string_view host) {
    const size_t colon = host.rfind(':');
    const bool bracketed = host.starts_with('[');
    if (colon != std::string_view::npos && all_digits(host.substr(colon + 1)) &&
        (bracketed ? colon > 0 && host[colon - 1] == ']' : host.find(':') == colon))
        host = host.substr(0, colon);
    if (host.ends_with('.')) host.remove_suffix(1);
    return ascii_lower(host);
}

// The verdict's text names the host as it was sent, not the one compared.
std::string with_host_as_sent(std::string reason, std::string_view compared, std::string_view sent) {
    if (compared == sent) return reason;
    const std::string named = "to '" + std::string(compared) + "'";
    if (const size_t at = reason.find(named); at != std::string::npos)
        reason.replace(at, named.size(), "to '" + std::string(sent) + "'");
    return reason;
}

}  // namespace

uint64_t event_nanos(time::Timestamp t) {
    const int64_t ns = time::unix_nanos(t);
    return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

std::vector<SecurityEvent> outbound_dlp_events(const secrets::DlpEngine& dlp, const OutboundFragment& f) {
    std::vector<SecurityEvent> out;
    const std::string compared = routing_host(f.host);
    const bool whitelisted = policy::is_whitelisted_destination(compared);

    if (!f.host.empty()) {
        const auto verdict = dlp.inspect(f.text, compared);
        using K = secrets::DlpVerdict::Kind;
        if (verdict.kind != K::Allow) {
            const bool block = verdict.kind == K::Block;
            const std::string reason = with_host_as_sent(verdict.reason, compared, f.host);
            log::warn(block ? kLogDlpBlocked : kLogDlpWarned,
                      {{"pid", f.pid}, {"comm", f.comm}, {"host", f.host}, {"reason", reason}});
            out.push_back(outbound_event("dlp-", block ? EventKind::ProxyBlock : EventKind::DlpPii, f, "DLP: " + reason));
        }
    }

    const auto pii = dlp.redact(f.text.substr(0, floor_char_boundary(f.text, kPiiScanBytes)));
    if (pii.count != 0) {
        const std::string details = join_list(pii.details);
        log::warn(kLogPiiOutbound, {{"pid", f.pid}, {"comm", f.comm}, {"host", f.host}, {"findings", details}});
        out.push_back(outbound_event("dlppii-", EventKind::DlpPii, f, "PII in outbound request: " + details));
    }

    if (!whitelisted) {
        if (const auto found = secrets::dlp::detect_base64_exfil(f.text)) {
            const std::string details = join_list(found->details);
            log::warn(kLogBase64Exfil, {{"pid", f.pid}, {"comm", f.comm}, {"host", f.host},
                                        {"depth", found->depth}, {"details", details}});
            out.push_back(outbound_event("b64exfil-", EventKind::ProxyBlock, f,
                                         "Base64 exfil detected (depth " + std::to_string(found->depth) +
                                             "): " + details));
        }
    }
    return out;
}

}  // namespace hv::ssl_sniff
