#include "registry/commands.hpp"

#include <array>
#include <limits>

namespace hv::app {

namespace {

using K = ArgKind;

constexpr ArgSpec kNoArgs[] = {{"", K::Any}};  // never read: spans below take 0 of it
constexpr ArgSpec kDaemonApi[] = {{"method", K::String}, {"path", K::String}, {"body", K::Any, true}};
constexpr ArgSpec kGetEvents[] = {{"limit", K::U32, true}, {"kind", K::String, true}};
constexpr ArgSpec kContent[] = {{"content", K::String}};
constexpr ArgSpec kPath[] = {{"path", K::String}};
constexpr ArgSpec kSkillId[] = {{"skillId", K::String}};
constexpr ArgSpec kId[] = {{"id", K::String}};
constexpr ArgSpec kSettings[] = {{"settings", K::Any}};
constexpr ArgSpec kPayload[] = {{"payload", K::Any}};
constexpr ArgSpec kPolicy[] = {{"policy", K::Any}};
constexpr ArgSpec kApplyAction[] = {{"kind", K::String}, {"target", K::String}};
constexpr ArgSpec kData[] = {{"data", K::Any}};
constexpr ArgSpec kUrl[] = {{"url", K::String}};
constexpr ArgSpec kMessage[] = {{"message", K::String}};

constexpr std::span<const ArgSpec> kNone{kNoArgs, 0};
// The commands that reach the daemon (HTTP or socket), a model server or the set-up tool.
constexpr bool kLong = true;
// daemon_api is the page's road to every daemon route; a page asks for several at once.
constexpr std::string_view kRoute[] = {"method", "path"};

const std::array<CommandSpec, 30> kCommands = {{
    {"daemon_api", kDaemonApi, kLong, kRoute},
    {"daemon_health", kNone, kLong},
    {"get_events", kGetEvents, kLong},
    {"get_threats", kNone, kLong},
    {"start_event_stream", kNone},
    {"get_status", kNone, kLong},
    {"get_policy", kNone, kLong},
    {"scan_content", kContent, kLong},
    {"scan_skill", kPath, kLong},
    {"scan_skills_auto", kNone, kLong},
    {"block_skill", kSkillId, kLong},
    {"rotate_secret", kId, kLong},
    {"get_skills", kNone},
    {"get_secrets", kNone},
    {"get_settings", kNone, kLong},
    {"update_settings", kSettings, kLong},
    {"get_dlp_config", kNone, kLong},
    {"update_dlp", kPayload, kLong},
    {"update_policy", kPolicy, kLong},
    {"apply_action", kApplyAction, kLong},
    {"setup_agents", kNone, kLong},
    {"save_auth", kData},
    {"get_auth", kNone},
    {"logout", kNone},
    {"open_login_url", kUrl},
    {"register_device", kNone},
    {"list_devices", kNone},
    {"revoke_device", kId},
    {"revoke_all_other_devices", kNone},
    {"engineer_chat", kMessage, kLong},
}};

std::string invalid_arg(std::string_view name, std::string_view key, std::string_view reason) {
    std::string s = "invalid args `";
    s.append(key).append("` for command `").append(name).append("`: ").append(reason);
    return s;
}

// The reader's own text for a member that does not have the argument's type.
std::string mismatch_reason(const json::Value& v, ArgKind kind) {
    std::string text = json::dump(v);
    json::Reader r(text);
    if (kind == ArgKind::String) {
        std::string s;
        r.read_string(s);
    } else {
        uint64_t u;
        r.read_uint(u, std::numeric_limits<uint32_t>::max(), "u32");
    }
    return r.failed() ? r.error().message : std::string("invalid type");
}

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
    for (const auto& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

std::string command_not_found(std::string_view name) {
    std::string s = "Command ";
    s.append(name).append(" not found");
    return s;
}

std::expected<std::vector<json::Value>, std::string> read_args(const CommandSpec& command, std::string_view args_json) {
    std::vector<json::Value> out;
    out.reserve(command.args.size());
    if (command.args.empty()) return out;
    auto parsed = json::parse(args_json);
    if (!parsed) {
        std::string s = "invalid args for command `";
        s.append(command.name).append("`: ").append(parsed.error().to_string());
        return std::unexpected(std::move(s));
    }
    json::Value obj = std::move(*parsed);
    for (const auto& a : command.args) {
        json::Value* member = nullptr;
        if (obj.is_object()) {
            auto it = obj.find(a.key);
            if (it != obj.end()) member = &*it;
        }
        if (!member || (member->is_null() && a.optional)) {
            if (!a.optional) {
                std::string reason = "command ";
                reason.append(command.name).append(" missing required key ").append(a.key);
                return std::unexpected(invalid_arg(command.name, a.key, reason));
            }
            out.emplace_back(nullptr);
            continue;
        }
        bool ok = a.kind == ArgKind::Any || (a.kind == ArgKind::String && member->is_string()) ||
                  (a.kind == ArgKind::U32 && member->is_number_unsigned() &&
                   member->get<uint64_t>() <= std::numeric_limits<uint32_t>::max());
        if (!ok) return std::unexpected(invalid_arg(command.name, a.key, mismatch_reason(*member, a.kind)));
        out.push_back(std::move(*member));
    }
    return out;
}

}  // namespace hv::app
