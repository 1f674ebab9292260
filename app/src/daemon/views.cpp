#include "daemon/views.hpp"

#include "daemon/access.hpp"

namespace hv::app::daemon {

namespace {

constexpr std::string_view kVersionFallback = "0.1.0";

}  // namespace

// A non-negative integer is a number written without fraction or exponent (the reader keeps
// 12.0 and 1e3 as floating point, -1 as signed).
DaemonStatus status_from_reply(std::string_view body) {
    DaemonStatus s;
    s.connected = true;
    s.version = std::string(kVersionFallback);
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return s;
    const json::Value& v = *parsed;
    auto boolean = [&](const char* name, std::optional<bool>& out) {
        if (auto it = v.find(name); it != v.end() && it->is_boolean()) out = it->get<bool>();
    };
    auto text = [&](const char* name, std::optional<std::string>& out) {
        if (auto it = v.find(name); it != v.end() && it->is_string()) out = it->get<std::string>();
    };
    auto count = [&](const char* name, std::optional<uint64_t>& out) {
        if (auto it = v.find(name); it != v.end() && it->is_number_unsigned()) out = it->get<uint64_t>();
    };
    boolean("driver_connected", s.driver_connected);
    text("version", s.version);
    count("uptime", s.uptime);
    count("threats_blocked", s.threats_blocked);
    count("skills_monitored", s.skills_monitored);
    boolean("ebpf_active", s.ebpf_active);
    text("kernel_monitoring", s.kernel_monitoring);
    boolean("enforce_mode", s.enforce_mode);
    return s;
}

Policy policy_from_reply(std::string_view body) {
    auto p = json::from_json<Policy>(body);
    return p ? std::move(*p) : Policy{};
}

DaemonStatus get_status() {
    auto r = http_request("GET", "/api/v1/status", nullptr);
    if (!r || r->status < 200 || r->status > 299) return DaemonStatus{};
    return status_from_reply(r->body);
}

Policy get_policy() {
    auto r = http_request("GET", "/api/v1/policy", nullptr);
    if (!r || r->status < 200 || r->status > 299) return Policy{};
    return policy_from_reply(r->body);
}

}  // namespace hv::app::daemon
