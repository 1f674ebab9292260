#pragma once
// The commands that relay to the daemon's unix socket (content and skill scans, skill blocking,
// secret rotation, settings, DLP configuration, policy updates), and the skill and secret lists.
#include <cstdint>
#include <string>

#include "common/json.hpp"
#include "registry/registry.hpp"

namespace hv::app::daemon {

struct Skill {
    std::string id;
    std::string name;
    std::string author;
    std::string path;
    bool is_verified = false;
    std::string last_scan;
    std::string threat_level;
};

struct Secret {
    std::string id;
    std::string type;
    std::string file_path;
    uint32_t line_number = 0;
    std::string masked_value;
    std::string detected_at;
    bool rotated = false;
};

// The socket request of update_policy: "action" from the argument, "value" from its "value"
// member, else its "name" member (null members count as absent).
json::Value update_policy_request(const json::Value& policy);

void register_socket_commands(Registry& registry);

}  // namespace hv::app::daemon

namespace hv::json {

template <>
struct Record<app::daemon::Skill> {
    using S = app::daemon::Skill;
    static constexpr std::string_view name = "Skill";
    static constexpr auto fields =
        std::make_tuple(field("id", &S::id), field("name", &S::name), field("author", &S::author),
                        field("path", &S::path), field("is_verified", &S::is_verified),
                        field("last_scan", &S::last_scan), field("threat_level", &S::threat_level));
};

template <>
struct Record<app::daemon::Secret> {
    using S = app::daemon::Secret;
    static constexpr std::string_view name = "Secret";
    static constexpr auto fields =
        std::make_tuple(field("id", &S::id), field("type", &S::type), field("file_path", &S::file_path),
                        field("line_number", &S::line_number), field("masked_value", &S::masked_value),
                        field("detected_at", &S::detected_at), field("rotated", &S::rotated));
};

}  // namespace hv::json
