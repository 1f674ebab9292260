#include "ssl_sniff/outbound.hpp"

#include <string>

#include "common/log.hpp"
#include "policy/network.hpp"
#include "secrets/dlp.hpp"
#include "ssl_sniff/connection.hpp"
#include "ssl_sniff/text/text.hpp"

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
    return capture_event(prefix, kind, f.pid, f.comm, std::string(f.host) + std::string(f.path), std::move(reason));
}

}  // namespace

uint64_t event_nanos(time::Timestamp t) {
    const int64_t ns = time::unix_nanos(t);
    return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

std::vector<SecurityEvent> outbound_dlp_events(const secrets::DlpEngine& dlp, const OutboundFragment& f) {
    std::vector<SecurityEvent> out;
    const bool whitelisted = policy::is_whitelisted_destination(f.host);

    if (!f.host.empty()) {
        const auto verdict = dlp.inspect(f.text, f.host);
        using K = secrets::DlpVerdict::Kind;
        if (verdict.kind != K::Allow) {
            const bool block = verdict.kind == K::Block;
            log::warn(block ? kLogDlpBlocked : kLogDlpWarned,
                      {{"pid", f.pid}, {"comm", f.comm}, {"host", f.host}, {"reason", verdict.reason}});
            out.push_back(outbound_event("dlp-", block ? EventKind::ProxyBlock : EventKind::DlpPii, f,
                                         "DLP: " + verdict.reason));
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
