#include "health/health.hpp"

#include <charconv>

namespace hv::health {
namespace {

constexpr std::string_view kOk = "ok";
constexpr std::string_view kDown = "down";
constexpr std::string_view kWarning = "warning";
constexpr std::string_view kCritical = "critical";
constexpr std::string_view kDegraded = "degraded";
constexpr std::string_view kDefaultHost = "127.0.0.1";
constexpr std::uint16_t kDefaultPort = 8081;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

int rank_of(std::string_view status) {
    if (status == kCritical) return 3;
    if (status == kWarning) return 2;
    return 1;
}

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    T v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Lines split at "\n", one trailing "\r" dropped from each.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!f(line)) return;
        if (nl == std::string_view::npos) return;
        text.remove_prefix(nl + 1);
    }
}

std::vector<std::string_view> health_fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (i < line.size()) {
        while (i < line.size() && space(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !space(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

}  // namespace

json::Value component(std::string_view id, std::string_view label, bool critical, std::string_view status,
                      std::string_view detail) {
    json::Value v = json::Value::object();
    v["id"] = id;
    v["label"] = label;
    v["critical"] = critical;
    v["status"] = status;
    v["detail"] = detail;
    return v;
}

json::Value daemon_entry(const DaemonFacts& facts) {
    if (!facts.unavailable.empty())
        return component("daemon", kDaemonLabel, true, kDown, "store unavailable: " + join(facts.unavailable, ", "));
    std::vector<std::string> warnings;
    for (const auto& name : facts.on_fallback) warnings.push_back(name + " store on temporary fallback");
    if (facts.not_listening) warnings.push_back(*facts.not_listening);
    std::vector<std::string> degraded;
    if (facts.audit_held > 0)
        degraded.push_back(std::to_string(facts.audit_held) +
                           " audit entries held in memory until the audit store takes writes");
    for (const auto& name : facts.writes_failing) degraded.push_back(name + " store writes failing — entries not stored");
    if (!degraded.empty()) {
        warnings.insert(warnings.begin(), degraded.begin(), degraded.end());
        return component("daemon", kDaemonLabel, true, kDegraded, join(warnings, "; "));
    }
    if (!warnings.empty()) return component("daemon", kDaemonLabel, true, kWarning, join(warnings, "; "));
    return component("daemon", kDaemonLabel, true, kOk, kApiResponding);
}

json::Value ebpf_entry(bool ebpf_started, const LsmCoverage& lsm, std::uint64_t events_dropped) {
    std::string_view status;
    std::string detail;
    if (!ebpf_started || lsm.attached == 0 || lsm.total == 0) {
        status = kDown;
        detail = kEbpfOff;
    } else if (lsm.attached >= lsm.total) {
        status = kOk;
        detail = kLsmAttached;
    } else {
        status = kWarning;
        detail = std::to_string(lsm.attached) + " of " + std::to_string(lsm.total) +
                 " LSM hooks attached — enforcement DEGRADED";
    }
    if (events_dropped > 0) {
        // Down stays down: it says more than the loss.
        if (status != kDown) status = kDegraded;
        detail += " — " + std::to_string(events_dropped) + " kernel events dropped in the last 10 s (event queue full)";
    }
    return component("ebpf", kEbpfLabel, true, status, detail);
}

json::Value tls_entry(std::uint32_t probes, std::uint64_t records_lost) {
    if (probes == 0) return component("tls", kTlsLabel, false, kDown, kTlsOff);
    const std::string attached = std::to_string(probes) + " uprobes attached";
    if (records_lost > 0)
        return component("tls", kTlsLabel, false, kDegraded,
                         attached + " — " + std::to_string(records_lost) +
                             " capture records lost in the last 30 s (ring buffer full or plaintext unreadable)");
    return component("tls", kTlsLabel, false, kOk, attached);
}

std::string overall_status(const json::Value& components) {
    std::string_view overall = kOk;
    if (!components.is_array()) return std::string(overall);
    for (const auto& entry : components) {
        std::string_view contribution = kOk;
        const auto status = entry.find("status");
        if (status != entry.end() && status->is_string()) {
            const auto& s = status->get_ref<const std::string&>();
            const auto critical = entry.find("critical");
            const bool is_critical = critical != entry.end() && critical->is_boolean() && critical->get<bool>();
            if (s == kDown) contribution = is_critical ? kCritical : kWarning;
            else if (s == kWarning || s == kDegraded) contribution = kWarning;
        }
        if (rank_of(contribution) > rank_of(overall)) overall = contribution;
    }
    return std::string(overall);
}

std::optional<std::uint16_t> parse_u16(std::string_view text) { return parse_unsigned<std::uint16_t>(text); }
std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }

EngineTarget engine_target(const std::optional<std::string>& url) {
    std::string_view rest = url ? std::string_view(*url) : kDefaultEngineUrl;
    if (rest.starts_with("http://")) rest.remove_prefix(7);
    else if (rest.starts_with("https://")) rest.remove_prefix(8);
    rest = rest.substr(0, rest.find('/'));
    EngineTarget t;
    t.host = std::string(kDefaultHost);
    t.port = kDefaultPort;
    if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        if (auto port = parse_u16(rest.substr(colon + 1))) {
            t.host = std::string(rest.substr(0, colon));
            t.port = *port;
        }
    }
    t.endpoint = t.host + ":" + std::to_string(t.port);
    t.loopback = t.host == "127.0.0.1" || t.host == "localhost" || t.host == "::1";
    return t;
}

std::optional<std::uint32_t> listening_owner(std::string_view text, std::uint16_t port) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    char suffix[6] = {':', kHex[(port >> 12) & 0xF], kHex[(port >> 8) & 0xF], kHex[(port >> 4) & 0xF], kHex[port & 0xF],
                      0};
    const std::string_view want(suffix, 5);
    std::optional<std::uint32_t> owner;
    bool header = true;
    for_each_line(text, [&](std::string_view line) {
        if (header) {
            header = false;
            return true;
        }
        auto f = health_fields(line);
        if (f.size() < 10 || f[3] != "0A") return true;
        const std::string_view local = f[1];
        if (local.size() < want.size()) return true;
        const auto tail = local.substr(local.size() - want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            char c = tail[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (c != want[i]) return true;
        }
        owner = parse_u32(f[7]);
        return !owner;
    });
    return owner;
}

std::string owner_text(const std::optional<std::string>& passwd, std::uint32_t uid) {
    std::optional<std::string> found;
    if (passwd) {
        for_each_line(*passwd, [&](std::string_view line) {
            std::vector<std::string_view> parts;
            std::size_t start = 0;
            for (;;) {
                auto colon = line.find(':', start);
                parts.push_back(line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
                if (colon == std::string_view::npos || parts.size() > 3) break;
                start = colon + 1;
            }
            if (parts.size() < 3) return true;
            auto id = parse_u32(parts[2]);
            if (!id || *id != uid) return true;
            found = std::string(parts[0]) + " (uid " + std::to_string(uid) + ")";
            return false;
        });
    }
    return found ? std::move(*found) : "uid " + std::to_string(uid);
}

json::Value engine_entry(const EngineTarget& target, const EngineProbe& probe) {
    if (!probe.reachable)
        return component("engine", kEngineLabel, false, kDown, "not reachable at " + target.endpoint + " — start llama-server");
    if (!target.loopback || !probe.owner_uid)
        return component("engine", kEngineLabel, false, kOk, "reachable at " + target.endpoint);
    if (probe.expected_uid && *probe.expected_uid != *probe.owner_uid)
        return component("engine", kEngineLabel, false, kWarning,
                         "engine port served by " + probe.owner + ", expected uid " +
                             std::to_string(*probe.expected_uid) + " — possible endpoint impersonation");
    return component("engine", kEngineLabel, false, kOk, "ready (served by " + probe.owner + ")");
}

}  // namespace hv::health
