#pragma once
// The status summary and the policy view of the page.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace hv::app::daemon {

struct DaemonStatus {
    bool connected = false;
    std::optional<bool> driver_connected;
    std::optional<std::string> version;
    std::optional<uint64_t> uptime;
    std::optional<uint64_t> threats_blocked;
    std::optional<uint64_t> skills_monitored;
    std::optional<bool> ebpf_active;
    std::optional<std::string> kernel_monitoring;
    std::optional<bool> enforce_mode;
};

struct Policy {
    bool enforce_mode = false;
    std::vector<std::string> blocked_files;
    std::vector<std::string> blocked_domains;
    std::vector<std::string> blocked_processes;
};

// The status from a reply that arrived (any JSON text; a body that is not JSON counts as null).
DaemonStatus status_from_reply(std::string_view body);
// The policy of a reply, or the empty policy when it cannot be read.
Policy policy_from_reply(std::string_view body);

DaemonStatus get_status();
Policy get_policy();

}  // namespace hv::app::daemon

namespace hv::json {

template <>
struct Record<app::daemon::DaemonStatus> {
    using S = app::daemon::DaemonStatus;
    static constexpr std::string_view name = "DaemonStatus";
    static constexpr auto fields = std::make_tuple(
        field("connected", &S::connected), field("driver_connected", &S::driver_connected),
        field("version", &S::version), field("uptime", &S::uptime), field("threats_blocked", &S::threats_blocked),
        field("skills_monitored", &S::skills_monitored), field("ebpf_active", &S::ebpf_active),
        field("kernel_monitoring", &S::kernel_monitoring), field("enforce_mode", &S::enforce_mode));
};

template <>
struct Record<app::daemon::Policy> {
    using P = app::daemon::Policy;
    static constexpr std::string_view name = "Policy";
    static constexpr auto fields = std::make_tuple(
        field("enforce_mode", &P::enforce_mode), field("blocked_files", &P::blocked_files),
        field("blocked_domains", &P::blocked_domains), field("blocked_processes", &P::blocked_processes));
};

}  // namespace hv::json
