#include "monitoring.hpp"

#include <unistd.h>

#include "common/utf8.hpp"

namespace hv::cli {
namespace {

constexpr std::string_view kArrow = "\u2192";
constexpr std::string_view kCheck = "\u2713";
constexpr std::string_view kCross = "\u2717";
constexpr std::string_view kFlag = "\u2691";
constexpr std::string_view kCircle = "\u25cf";
constexpr std::string_view kHook = "\u21b3";
constexpr std::string_view kRuleChar = "\u2500";

constexpr std::string_view kSubscribed = "Subscribed to daemon event stream. Ctrl+C to stop.\n\n";
constexpr std::string_view kScanning = "Scanning AI agent skill surfaces\u2026\n";
constexpr size_t kDetailLines = 5;

std::string str(uint64_t n) { return std::to_string(n); }

bool is_true(const Json& v, std::string_view key) {
    if (!v.is_object()) return false;
    auto it = v.find(std::string(key));
    return it != v.end() && it->is_boolean() && it->get<bool>();
}

bool is_false(const Json& v, std::string_view key) {
    if (!v.is_object()) return false;
    auto it = v.find(std::string(key));
    return it != v.end() && it->is_boolean() && !it->get<bool>();
}

bool has_member(const Json& v, std::string_view key) { return v.is_object() && v.contains(std::string(key)); }

// The string elements of a list, shown and joined; the others are skipped.
void join_strings(std::string& out, const Json& list, std::string_view sep) {
    for (const Json& e : list) {
        if (!e.is_string()) continue;
        if (!out.empty()) out += sep;
        out += shown(e.get_ref<const std::string&>());
    }
}

std::string api_url(const std::string& api, std::string_view path) { return api + std::string(path); }

}  // namespace

std::string render_event(const Json& event) {
    const std::string time = text_member(event, "timestamp");
    const std::string* kind_text = string_member(event, "kind");
    const std::string kind = kind_text != nullptr ? shown(*kind_text) : text_member(event, "event_type");
    std::string line = time;
    line += "  ";
    if (is_false(event, "allowed")) {
        line.append(kRed).append("BLOCK").append(kReset);
    } else {
        line.append(kGreen).append("ALLOW").append(kReset);
    }
    line += "  ";
    line += pad(kind, 20);
    line += "  ";
    line += text_member(event, "process");
    line += '[' + str(count_member(event, "pid")) + ']';
    line.append("  ").append(kArrow).append("  ");
    line += text_member(event, "target");
    if (const std::string* reason = string_member(event, "reason"); reason != nullptr && !reason->empty())
        line += " (" + shown(*reason) + ")";
    line += '\n';
    return line;
}

std::string event_table_heading() {
    std::string out = pad("TIME", 26) + ' ' + pad("VERDICT", 7) + ' ' + pad("KIND", 22) + ' ' + pad("PROCESS[PID]", 24) +
                      ' ' + "TARGET\n";
    for (int i = 0; i < 100; ++i) out += kRuleChar;
    out += '\n';
    return out;
}

std::string render_status(const Json& status) {
    std::string out = "Halvorin Security daemon  v" + text_member(status, "version") + "\n";
    if (is_true(status, "ebpf_active")) {
        out.append("  Kernel driver:     ").append(kGreen).append("active (eBPF)").append(kReset).append("\n");
    } else {
        out.append("  Kernel driver:     ")
            .append(kYellow)
            .append("not active \u2014 reboot may be required")
            .append(kReset)
            .append("\n");
    }
    out += "  Active sessions:   " + str(count_member(status, "active_sessions")) + "\n";
    if (uint64_t waiting = count_member(status, "waiting_approval"); waiting != 0)
        out.append("  Awaiting approval: ").append(kYellow).append(str(waiting)).append(kReset).append("\n");
    out += "  Threats blocked:   " + str(count_member(status, "threats_blocked")) + "  (since daemon start)\n";
    return out;
}

std::string render_events(const Json& reply) {
    const Json* payload = nullptr;
    if (reply.is_object())
        if (auto it = reply.find("payload"); it != reply.end() && it->is_array()) payload = &*it;
    if (payload == nullptr) return pretty(reply) + "\n";
    if (payload->empty()) return "No events in last hour.\n";
    std::string out = event_table_heading();
    for (const Json& e : *payload) out += render_event(e);
    out += "\n" + str(payload->size()) + " events shown.\n";
    return out;
}

std::string render_threats(const Json& threats) {
    if (!threats.is_array() || threats.empty()) return "No threats in last 24h.\n";
    std::string out = str(threats.size()) + " threats in last 24h:\n\n";
    for (const Json& t : threats) {
        out += "  [" + text_member(t, "timestamp") + "] ";
        out.append(kRed).append(text_member(t, "kind", "threat")).append(kReset);
        out += "  " + text_member(t, "process") + "  ";
        out.append(kArrow).append("  ").append(text_member(t, "target")).append("\n");
    }
    return out;
}

std::string render_diffs(const Json& diffs) {
    if (!diffs.is_array() || diffs.empty()) return "No intent vs. behavior mismatches detected.\n";
    std::string out = str(diffs.size()) + " mismatch(es):\n\n";
    for (const Json& d : diffs) out += pretty(d) + "\n---\n";
    return out;
}

std::string render_nhi(const Json& nhi) {
    const uint64_t count = count_member(nhi, "nhi_count");
    std::string out;
    if (count == 0) {
        out.append(kGreen).append(kCheck).append(kReset).append(" No privileged NHI detected.\n");
        return out;
    }
    out.append(kYellow).append(kFlag).append(" " + str(count) + " privileged Non-Human Identities detected");
    out.append(kReset).append("\n\n");
    for (const Json& id : list_member(nhi, "identities")) {
        out += "  Actor: " + text_member(id, "actor") + "  Type: " + text_member(id, "agent_type") + "\n";
        out += "  Reason: " + text_member(id, "reason") + "\n";
        std::string credentials;
        join_strings(credentials, list_member(id, "credentials_accessed"), ", ");
        if (!credentials.empty()) out += "  Credentials: " + credentials + "\n";
        out += "\n";
    }
    return out;
}

std::string render_shadow_ai(const Json& report) {
    std::string out = "Shadow AI Scan \u2014 monitoring " + str(count_member(report, "monitored_endpoints")) +
                      " AI endpoints\n";
    const uint64_t count = count_member(report, "unauthorized_count");
    if (count == 0) {
        out.append(kGreen).append(kCheck).append(kReset).append(" No unauthorized AI API usage detected.\n");
        return out;
    }
    out.append(kRed).append(kCross).append(" " + str(count) + " unauthorized AI API call(s) detected");
    out.append(kReset).append("\n\n");
    for (const Json& d : list_member(report, "detections")) {
        out.append("  ").append(kRed).append("[SHADOW AI]").append(kReset);
        out += "  " + text_member(d, "provider") + "\n";
        out += "    Process: " + text_member(d, "process") + "[" + str(count_member(d, "pid")) +
               "]  Target: " + text_member(d, "target") + "\n";
        out += "    At: " + text_member(d, "timestamp") + "\n";
        out += "\n";
    }
    return out;
}

std::string render_skill_scan(const Json& result) {
    const uint64_t roots = count_member(result, "roots_found");
    const uint64_t files = count_member(result, "files_scanned");
    const std::string* overall_text = string_member(result, "overall_risk");
    const std::string overall = overall_text != nullptr ? *overall_text : std::string("unknown");
    std::string out;
    if (roots == 0) {
        out.append(kYellow).append("No AI agent skill surfaces found on this host.").append(kReset).append("\n");
        return out;
    }
    std::string_view colour = kRed, symbol = kCross;
    if (overall == "clean") {
        colour = kGreen;
        symbol = kCheck;
    } else if (overall == "low" || overall == "medium") {
        colour = kYellow;
        symbol = kFlag;
    }
    out.append(colour).append(symbol);
    out += " Scanned " + str(roots) + " skill surface(s), " + str(files) + " file(s) \u2014 overall risk: " +
           shown(overall);
    out.append(kReset).append("\n\n");

    for (const Json& r : list_member(result, "results")) {
        const std::string agent = text_member(r, "agent"), kind = text_member(r, "kind");
        const std::string owner = text_member(r, "owner"), path = text_member(r, "path");
        const std::string* risk_text = string_member(r, "risk");
        const std::string risk = risk_text != nullptr ? *risk_text : std::string("?");
        const Json& injections = list_member(r, "injection_reports");
        const Json& supply = list_member(r, "supply_findings");
        if (risk == "clean") {
            out.append("  ").append(kGreen).append(kCheck).append(kReset);
            out += " " + agent + "/" + kind + " (" + owner + ")  " + path + "\n";
            continue;
        }
        const std::string_view c = (risk == "critical" || risk == "high") ? kRed : kYellow;
        out.append("  ").append(c).append(kCircle).append(" " + agent + "/" + kind).append(kReset);
        out += " (" + owner + ")  " + path + "\n";
        out.append("    risk: ").append(c).append(shown(risk)).append(kReset);
        out += "   injection findings: " + str(injections.size()) + "   supply-chain findings: " + str(supply.size()) +
               "\n";
        size_t shown_lines = 0;
        for (const Json& report : injections) {
            if (shown_lines++ == kDetailLines) break;
            std::string signals;
            for (const Json& finding : list_member(report, "findings")) join_strings(signals, list_member(finding, "signals"), "; ");
            out.append("      ").append(kHook).append(" injection: ");
            out += text_member(report, "path") + "  " + signals + "\n";
        }
        shown_lines = 0;
        for (const Json& finding : supply) {
            if (shown_lines++ == kDetailLines) break;
            out.append("      ").append(kHook).append(" supply-chain [");
            out += text_member(finding, "risk_level") + "]: " + text_member(finding, "path") + "\n";
        }
        out += "\n";
    }
    return out;
}

std::string render_session_events(std::string_view id, const Json& reply) {
    std::string out = "Session " + std::string(id) + " \u2014 " + str(count_member(reply, "event_count")) +
                      " kernel event(s)\n\n";
    if (reply.is_object())
        if (auto it = reply.find("events"); it != reply.end() && it->is_array()) {
            out += event_table_heading();
            for (const Json& e : *it) out += render_event(e);
        }
    return out;
}

Result<void> cmd_status(const std::string& api, const std::string& socket, Printer& out) {
    if (auto status = fetch_json(api_url(api, "/api/v1/status")); status) {
        out.print(render_status(*status));
        return {};
    }
    // Any HTTP failure (no daemon API, no token, a refused token) falls back to the socket quietly.
    auto reply = send_request(socket, get_status_request());
    if (!reply) return fail(std::move(reply.error()));
    if (reply->is_object())
        if (auto it = reply->find("payload"); it != reply->end()) out.print(pretty(*it) + "\n");
    return {};
}

Result<void> cmd_events(const std::string& socket, uint64_t limit, bool follow, Printer& out, Printer& err) {
    if (follow) return subscribe_stream(socket, std::nullopt, out, err);
    auto reply = send_request(socket, get_events_request(limit));
    if (!reply) return fail(std::move(reply.error()));
    out.print(render_events(*reply));
    return {};
}

Result<void> subscribe_stream(const std::string& socket, std::optional<uint64_t> max_events, Printer& out,
                              Printer& err) {
    auto fd = open_daemon_socket(socket, subscribe_request());
    if (!fd) return fail(std::move(fd.error()));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{*fd};
    LineReader reader(*fd);
    std::string line;
    uint64_t events = 0;
    for (;;) {
        switch (reader.next(line)) {
            case LineReader::Got::Line: break;
            case LineReader::Got::TooLong: continue;  // skipped like any other unreadable line
            case LineReader::Got::End:
            case LineReader::Got::Failed: return {};
        }
        if (line.empty()) continue;
        auto parsed = utf8::is_valid(line) ? parse_json(line) : parse_json(utf8::sanitize(line));
        if (!parsed || !parsed->is_object()) continue;
        const Json& message = *parsed;
        const std::string* type = string_member(message, "type");
        if (type == nullptr) continue;
        if (*type == "subscribed") {
            err.print(kSubscribed);
        } else if (*type == "event") {
            if (!has_member(message, "payload")) continue;
            out.print(render_event(message.at("payload")));
            if (max_events && ++events >= *max_events) return {};
        } else if (*type == "threat") {
            if (!has_member(message, "payload")) continue;
            out.print("[THREAT] " + pretty(message.at("payload")) + "\n");
        }
    }
}

Result<void> cmd_threats(const std::string& api, Printer& out) {
    auto threats = fetch_json(api_url(api, "/api/v1/threats"));
    if (!threats) return fail(std::move(threats.error()));
    out.print(render_threats(*threats));
    return {};
}

Result<void> cmd_diffs(const std::string& api, Printer& out) {
    auto diffs = fetch_json(api_url(api, "/api/v1/intent-diffs"));
    if (!diffs) return fail(std::move(diffs.error()));
    out.print(render_diffs(*diffs));
    return {};
}

Result<void> cmd_nhi(const std::string& api, Printer& out) {
    auto nhi = fetch_json(api_url(api, "/api/v1/nhi"));
    if (!nhi) return fail(std::move(nhi.error()));
    out.print(render_nhi(*nhi));
    return {};
}

Result<void> cmd_shadow_ai(const std::string& api, Printer& out) {
    auto report = fetch_json(api_url(api, "/api/v1/shadow-ai"));
    if (!report) return fail(std::move(report.error()));
    out.print(render_shadow_ai(*report));
    return {};
}

Result<void> cmd_scan_skills(const std::string& api, Printer& out) {
    out.print(kScanning);
    auto result = post_json(api_url(api, "/api/v1/skill-scan/auto"), Json::object());
    if (!result) return fail(std::move(result.error()));
    out.print(render_skill_scan(*result));
    return {};
}

Result<void> cmd_session_events(const std::string& api, const std::string& id, Printer& out) {
    auto reply = fetch_json(api_url(api, "/api/v1/sessions/" + id + "/events"));
    if (!reply) return fail(std::move(reply.error()));
    out.print(render_session_events(id, *reply));
    return {};
}

}  // namespace hv::cli
