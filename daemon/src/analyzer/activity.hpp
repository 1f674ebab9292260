#pragma once
// The activity classes that the observer's rules and the correlation patterns speak of. Each
// engine maps event kinds to them with a table of its own.
#include <array>
#include <cstdint>
#include <string_view>

#include "common/json.hpp"

namespace hv::analyzer {

enum class ActivityClass : uint8_t {
    FileRead,
    FileWrite,
    FileDelete,
    ProcessExec,
    ProcessFork,
    NetworkConnect,
    NetworkSend,
    DnsQuery,
    CredentialAccess,
    PrivilegeEscalation,
    ApiKeyRouting,
};

inline constexpr size_t kActivityClassCount = 11;

// "file_read": the JSON name, also used in log fields and reason texts.
std::string_view activity_name(ActivityClass c);

}  // namespace hv::analyzer

namespace hv::json {
template <>
struct Enum<hv::analyzer::ActivityClass> {
    static constexpr std::array<std::string_view, hv::analyzer::kActivityClassCount> names = {
        "file_read",     "file_write",   "file_delete",       "process_exec",         "process_fork",   "network_connect",
        "network_send",  "dns_query",    "credential_access", "privilege_escalation", "api_key_routing",
    };
};
}  // namespace hv::json

namespace hv::analyzer {
inline std::string_view activity_name(ActivityClass c) { return json::name_of(c); }
}  // namespace hv::analyzer
