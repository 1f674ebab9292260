#pragma once
// The one declaration of every configuration record: its name and its members in declaration order.
// Reading (TOML), writing (TOML and JSON) and the positional form are all driven from these tables;
// defaults come from the records' member initialisers.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "config/config.hpp"

namespace hv::config::schema {

template <class R, class T>
struct Member {
    std::string_view name;
    T R::*ptr;
    bool required;
};

// A key that TOML accepts unquoted, so that the writer never has to quote one.
consteval bool bare_key(std::string_view k) {
    if (k.empty()) return false;
    for (char c : k) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

template <class R, class T>
consteval Member<R, T> member(std::string_view name, T R::*ptr) {
    if (!bare_key(name)) throw "member names must be bare TOML keys";
    return {name, ptr, false};
}

// A member that must be present when the record is read.
template <class R, class T>
consteval Member<R, T> required(std::string_view name, T R::*ptr) {
    if (!bare_key(name)) throw "member names must be bare TOML keys";
    return {name, ptr, true};
}

// Specialised for every record: `name` ("DaemonSection") and `members` (a tuple of Member).
template <class R>
struct Record;

// Specialised for every enumeration: `name` and `names`, indexed by the enumerator's value.
template <class E>
struct Enum;

template <class T>
concept IsRecord = requires { Record<T>::members; };
template <class T>
concept IsEnum = requires { Enum<T>::names; };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class R, class F>
constexpr void for_each_member(F&& f) {
    std::apply([&](const auto&... m) { (f(m), ...); }, Record<R>::members);
}

// Calls `f` on each member in order until it returns false; returns false when one did.
template <class R, class F>
constexpr bool all_members(F&& f) {
    return std::apply([&](const auto&... m) { return (f(m) && ...); }, Record<R>::members);
}

template <>
struct Enum<SlmMode> {
    static constexpr std::string_view name = "SlmMode";
    static constexpr std::array<std::string_view, 4> names{"off", "local", "cloud", "edge"};
};
template <>
struct Enum<ModelArmorMode> {
    static constexpr std::string_view name = "ModelArmorMode";
    static constexpr std::array<std::string_view, 2> names{"heuristic", "pro"};
};
template <>
struct Enum<PiiAction> {
    static constexpr std::string_view name = "PiiAction";
    static constexpr std::array<std::string_view, 2> names{"redact", "block"};
};

template <>
struct Record<DaemonSection> {
    using R = DaemonSection;
    static constexpr std::string_view name = "DaemonSection";
    static constexpr auto members = std::tuple{
        member("log_level", &R::log_level),
        member("mode", &R::mode),
        member("socket_path", &R::socket_path),
    };
};

template <>
struct Record<HttpApiSection> {
    using R = HttpApiSection;
    static constexpr std::string_view name = "HttpApiSection";
    static constexpr auto members = std::tuple{
        member("enabled", &R::enabled),
        member("bind", &R::bind),
        member("tls_cert", &R::tls_cert),
        member("tls_key", &R::tls_key),
    };
};

template <>
struct Record<ConsoleSection> {
    using R = ConsoleSection;
    static constexpr std::string_view name = "ConsoleSection";
    static constexpr auto members = std::tuple{
        member("url", &R::url),
        member("registration_token", &R::registration_token),
    };
};

template <>
struct Record<SiemSection> {
    using R = SiemSection;
    static constexpr std::string_view name = "SiemSection";
    static constexpr auto members = std::tuple{
        member("splunk_url", &R::splunk_url),
        member("splunk_token", &R::splunk_token),
        member("splunk_index", &R::splunk_index),
        member("sentinel_workspace_id", &R::sentinel_workspace_id),
        member("sentinel_key", &R::sentinel_key),
        member("elasticsearch_url", &R::elasticsearch_url),
        member("elasticsearch_index", &R::elasticsearch_index),
        member("elasticsearch_api_key", &R::elasticsearch_api_key),
        member("syslog_host", &R::syslog_host),
        member("syslog_port", &R::syslog_port),
    };
};

template <>
struct Record<PolicySection> {
    using R = PolicySection;
    static constexpr std::string_view name = "PolicySection";
    static constexpr auto members = std::tuple{
        member("bundle_dir", &R::bundle_dir),
    };
};

template <>
struct Record<DlpKeyRouteEntry> {
    using R = DlpKeyRouteEntry;
    static constexpr std::string_view name = "DlpKeyRouteEntry";
    static constexpr auto members = std::tuple{
        required("env_var", &R::env_var),
        required("destination", &R::destination),
    };
};

template <>
struct Record<PiiSection> {
    using R = PiiSection;
    static constexpr std::string_view name = "PiiSection";
    static constexpr auto members = std::tuple{
        member("ssn", &R::ssn),
        member("credit_card", &R::credit_card),
        member("email", &R::email),
        member("phone", &R::phone),
        member("ip_address", &R::ip_address),
        member("action", &R::action),
    };
};

template <>
struct Record<DlpSection> {
    using R = DlpSection;
    static constexpr std::string_view name = "DlpSection";
    static constexpr auto members = std::tuple{
        member("enabled", &R::enabled),
        member("enforce", &R::enforce),
        member("key_routes", &R::key_routes),
        member("pii", &R::pii),
    };
};

template <>
struct Record<PatternReloadSection> {
    using R = PatternReloadSection;
    static constexpr std::string_view name = "PatternReloadSection";
    static constexpr auto members = std::tuple{
        member("enabled", &R::enabled),
        member("url", &R::url),
        member("check_interval_secs", &R::check_interval_secs),
        member("public_key_hex", &R::public_key_hex),
    };
};

template <>
struct Record<UpdaterSection> {
    using R = UpdaterSection;
    static constexpr std::string_view name = "UpdaterSection";
    static constexpr auto members = std::tuple{
        member("enabled", &R::enabled),
        member("manifest_url", &R::manifest_url),
        member("check_interval_secs", &R::check_interval_secs),
        member("public_key_hex", &R::public_key_hex),
    };
};

template <>
struct Record<CrashReportSection> {
    using R = CrashReportSection;
    static constexpr std::string_view name = "CrashReportSection";
    static constexpr auto members = std::tuple{
        member("enabled", &R::enabled),
        member("endpoint", &R::endpoint),
    };
};

template <>
struct Record<CloudSyncSection> {
    using R = CloudSyncSection;
    static constexpr std::string_view name = "CloudSyncSection";
    static constexpr auto members = std::tuple{
        member("enabled", &R::enabled),
        member("sync_interval_secs", &R::sync_interval_secs),
    };
};

template <>
struct Record<SlmConfig> {
    using R = SlmConfig;
    static constexpr std::string_view name = "SlmConfig";
    static constexpr auto members = std::tuple{
        member("mode", &R::mode),
        member("model_path", &R::model_path),
        member("cloud_model", &R::cloud_model),
        member("edge_model_path", &R::edge_model_path),
        member("gemini_api_key", &R::gemini_api_key),
        member("context_window", &R::context_window),
        member("score_threshold", &R::score_threshold),
        member("capture_dataset", &R::capture_dataset),
        member("dataset_path", &R::dataset_path),
        member("dataset_max_mb", &R::dataset_max_mb),
    };
};

template <>
struct Record<ModelArmorConfig> {
    using R = ModelArmorConfig;
    static constexpr std::string_view name = "ModelArmorConfig";
    static constexpr auto members = std::tuple{
        member("enabled", &R::enabled),
        member("mode", &R::mode),
        member("proxy_endpoint", &R::proxy_endpoint),
        member("scan_live_traffic", &R::scan_live_traffic),
        member("enforce", &R::enforce),
    };
};

template <>
struct Record<ContainmentSection> {
    using R = ContainmentSection;
    static constexpr std::string_view name = "ContainmentSection";
    static constexpr auto members = std::tuple{
        member("enabled", &R::enabled),
    };
};

template <>
struct Record<EnforcementCategories> {
    using R = EnforcementCategories;
    static constexpr std::string_view name = "EnforcementCategories";
    static constexpr auto members = std::tuple{
        member("credential_access", &R::credential_access),
        member("data_exfiltration", &R::data_exfiltration),
        member("privilege_escalation", &R::privilege_escalation),
        member("prompt_injection", &R::prompt_injection),
        member("supply_chain", &R::supply_chain),
        member("excessive_agency", &R::excessive_agency),
        member("output_handling", &R::output_handling),
        member("memory_poisoning", &R::memory_poisoning),
        member("tool_misuse", &R::tool_misuse),
        member("rogue_agent", &R::rogue_agent),
        member("system_prompt_leakage", &R::system_prompt_leakage),
        member("mcp_tool_poisoning", &R::mcp_tool_poisoning),
        member("harmful_content", &R::harmful_content),
    };
};

template <>
struct Record<EnforcementSection> {
    using R = EnforcementSection;
    static constexpr std::string_view name = "EnforcementSection";
    static constexpr auto members = std::tuple{
        member("default_action", &R::default_action),
        member("categories", &R::categories),
    };
};

template <>
struct Record<GatewaySection> {
    using R = GatewaySection;
    static constexpr std::string_view name = "GatewaySection";
    static constexpr auto members = std::tuple{
        member("enabled", &R::enabled),
        member("bind", &R::bind),
    };
};

template <>
struct Record<DaemonConfig> {
    using R = DaemonConfig;
    static constexpr std::string_view name = "DaemonConfig";
    static constexpr auto members = std::tuple{
        member("daemon", &R::daemon),
        member("http_api", &R::http_api),
        member("console", &R::console),
        member("siem", &R::siem),
        member("policy", &R::policy),
        member("dlp", &R::dlp),
        member("pattern_reload", &R::pattern_reload),
        member("updater", &R::updater),
        member("crash_report", &R::crash_report),
        member("cloud_sync", &R::cloud_sync),
        member("slm", &R::slm),
        member("model_armor", &R::model_armor),
        member("containment", &R::containment),
        member("enforcement", &R::enforcement),
        member("gateway", &R::gateway),
    };
};

}  // namespace hv::config::schema
