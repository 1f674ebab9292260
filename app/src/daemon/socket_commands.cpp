#include "daemon/socket_commands.hpp"

#include <chrono>
#include <vector>

#include "daemon/access.hpp"

namespace hv::app::daemon {

namespace {

using Args = std::vector<json::Value>;

// The daemon answers a full skill scan only when the scan has ended.
constexpr std::chrono::seconds kSkillScanReadLimit{600};

constexpr std::string_view kUnexpectedReply = "unexpected daemon reply: ";

// One request whose object members go out in ascending order of name at every depth.
std::expected<json::Value, std::string> ask(json::Value request,
                                            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return daemon_request(sorted_keys(std::move(request)), limit);
}

json::Value request_of(std::string_view type) {
    json::Value r = json::Value::object();
    r["type"] = type;
    return r;
}

const json::Value* payload_of(const json::Value& reply) {
    if (!reply.is_object()) return nullptr;
    auto it = reply.find("payload");
    return it == reply.end() ? nullptr : &*it;
}

bool is_type(const json::Value& reply, std::string_view type) {
    if (!reply.is_object()) return false;
    auto it = reply.find("type");
    return it != reply.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

// The failure text of a daemon error reply: its message.
std::string error_text(const json::Value& reply) {
    auto it = reply.find("message");
    if (it != reply.end() && it->is_string()) return it->get<std::string>();
    return std::string(kUnexpectedReply) + json::dump(reply);
}

// For the commands that change something: true only once the daemon acknowledged it.
Outcome acknowledged(std::expected<json::Value, std::string> reply) {
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (is_type(*reply, "ok")) return json::Value(true);
    if (is_type(*reply, "error")) return std::unexpected(error_text(*reply));
    return std::unexpected(std::string(kUnexpectedReply) + json::dump(*reply));
}

json::Value settings_default() {
    return json::Value::parse(R"({"auto_update":true,"cloud_sync":false,"log_retention":true,"threat_alerts":true})");
}

json::Value not_scanned() { return json::Value::parse(R"({"scanned":false,"threats":[]})"); }

}  // namespace

json::Value update_policy_request(const json::Value& policy) {
    json::Value action = nullptr;
    json::Value value = nullptr;
    if (policy.is_object()) {
        if (auto it = policy.find("action"); it != policy.end()) action = *it;
        auto v = policy.find("value");
        auto n = policy.find("name");
        if (v != policy.end() && !v->is_null()) value = *v;
        else if (n != policy.end() && !n->is_null()) value = *n;
    }
    json::Value r = request_of("update_policy");
    r["action"] = std::move(action);
    r["value"] = std::move(value);
    return sorted_keys(std::move(r));
}

void register_socket_commands(Registry& registry) {
    registry.set_body("scan_content", [](const Args& a, CommandEnv&) -> Outcome {
        json::Value req = request_of("scan_content");
        req["content"] = a[0];
        auto reply = ask(std::move(req));
        // Without a scan result nothing was scanned: the page must not show the content as clean.
        if (!reply) return not_scanned();
        const json::Value* p = payload_of(*reply);
        if (p && p->is_object()) return *p;
        return not_scanned();
    });
    registry.set_body("scan_skill", [](const Args& a, CommandEnv&) -> Outcome {
        json::Value req = request_of("scan_skill");
        req["path"] = a[0];
        auto reply = ask(std::move(req));
        if (!reply) return std::unexpected(std::move(reply.error()));
        if (is_type(*reply, "error")) return std::unexpected(error_text(*reply));
        return json::Value(nullptr);
    });
    registry.set_body("scan_skills_auto", [](const Args&, CommandEnv&) -> Outcome {
        auto reply = ask(request_of("scan_skills_auto"), kSkillScanReadLimit);
        if (!reply) return std::unexpected(std::move(reply.error()));
        if (is_type(*reply, "error")) return std::unexpected(error_text(*reply));
        const json::Value* p = payload_of(*reply);
        return p ? *p : json::Value(nullptr);
    });
    registry.set_body("block_skill", [](const Args& a, CommandEnv&) -> Outcome {
        json::Value req = request_of("block_skill");
        req["skill_id"] = a[0];
        return acknowledged(ask(std::move(req)));
    });
    registry.set_body("rotate_secret", [](const Args& a, CommandEnv&) -> Outcome {
        json::Value req = request_of("rotate_secret");
        req["id"] = a[0];
        return acknowledged(ask(std::move(req)));
    });
    registry.set_body("get_skills", [](const Args&, CommandEnv&) -> Outcome {
        return json::to_value(std::vector<Skill>{});
    });
    registry.set_body("get_secrets", [](const Args&, CommandEnv&) -> Outcome {
        return json::to_value(std::vector<Secret>{});
    });
    registry.set_body("get_settings", [](const Args&, CommandEnv&) -> Outcome {
        auto reply = ask(request_of("get_settings"));
        if (!reply) return settings_default();
        const json::Value* p = payload_of(*reply);
        if (p && p->is_object()) return *p;
        return settings_default();
    });
    registry.set_body("update_settings", [](const Args& a, CommandEnv&) -> Outcome {
        json::Value req = request_of("update_settings");
        req["settings"] = a[0];
        return acknowledged(ask(std::move(req)));
    });
    registry.set_body("get_dlp_config", [](const Args&, CommandEnv&) -> Outcome {
        auto reply = ask(request_of("get_dlp_config"));
        if (!reply) return json::Value::object();
        const json::Value* p = payload_of(*reply);
        if (p && (p->is_object() || p->is_array())) return *p;
        return json::Value::object();
    });
    registry.set_body("update_dlp", [](const Args& a, CommandEnv&) -> Outcome {
        json::Value req = request_of("update_dlp");
        req["config"] = a[0];
        auto reply = ask(std::move(req));
        if (!reply) return std::unexpected(std::move(reply.error()));
        if (is_type(*reply, "error")) return std::unexpected(error_text(*reply));
        const json::Value* p = payload_of(*reply);
        if (p && p->is_object()) return *p;
        return std::unexpected(std::string(kUnexpectedReply) + json::dump(*reply));
    });
    registry.set_body("update_policy", [](const Args& a, CommandEnv&) -> Outcome {
        return acknowledged(ask(update_policy_request(a[0])));
    });
}

}  // namespace hv::app::daemon
