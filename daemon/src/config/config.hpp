#pragma once
// The daemon's configuration file: fifteen sections whose every member has a default.
// `DaemonConfig{}` (or `DaemonConfig::defaults()`) is the default configuration; `load` never fails.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "config/siem.hpp"
#include "config/vendor.hpp"

namespace hv::config {

using OptString = std::optional<std::string>;

// [daemon]
struct DaemonSection {
    std::string log_level = "info";
    std::string mode = "enforce";
    OptString socket_path;
    bool operator==(const DaemonSection&) const = default;
};

// [http_api]
struct HttpApiSection {
    bool enabled = true;
    std::string bind = "127.0.0.1:7700";
    OptString tls_cert;
    OptString tls_key;
    bool operator==(const HttpApiSection&) const = default;
};

// [console]
struct ConsoleSection {
    OptString url;
    OptString registration_token;
    bool operator==(const ConsoleSection&) const = default;
};

// [siem]
struct SiemSection {
    OptString splunk_url;
    OptString splunk_token;
    OptString splunk_index;
    OptString sentinel_workspace_id;
    OptString sentinel_key;
    OptString elasticsearch_url;
    OptString elasticsearch_index;
    OptString elasticsearch_api_key;
    OptString syslog_host;
    std::optional<uint16_t> syslog_port;
    bool operator==(const SiemSection&) const = default;
};

// [policy]
struct PolicySection {
    OptString bundle_dir;
    bool operator==(const PolicySection&) const = default;
};

// One [[dlp.key_routes]] entry; both members are required in the file.
struct DlpKeyRouteEntry {
    std::string env_var;
    std::string destination;
    bool operator==(const DlpKeyRouteEntry&) const = default;
};

enum class PiiAction : uint8_t { Redact = 0, Block = 1 };

// [dlp.pii]
struct PiiSection {
    bool ssn = true;
    bool credit_card = true;
    bool email = true;
    bool phone = true;
    bool ip_address = false;
    PiiAction action = PiiAction::Block;
    bool operator==(const PiiSection&) const = default;
};

// [dlp]
struct DlpSection {
    bool enabled = true;
    bool enforce = true;
    std::vector<DlpKeyRouteEntry> key_routes;
    PiiSection pii;
    bool operator==(const DlpSection&) const = default;
};

// [pattern_reload]
struct PatternReloadSection {
    bool enabled = false;
    std::string url = vendor::pattern_feed_url();
    uint64_t check_interval_secs = 3600;
    OptString public_key_hex;
    bool operator==(const PatternReloadSection&) const = default;
};

// [updater]
struct UpdaterSection {
    bool enabled = false;
    std::string manifest_url = vendor::update_manifest_url();
    uint64_t check_interval_secs = 21600;
    OptString public_key_hex;
    bool operator==(const UpdaterSection&) const = default;
};

// [crash_report]
struct CrashReportSection {
    bool enabled = false;
    OptString endpoint;
    bool operator==(const CrashReportSection&) const = default;
};

// [cloud_sync]
struct CloudSyncSection {
    bool enabled = false;
    uint64_t sync_interval_secs = 60;
    bool operator==(const CloudSyncSection&) const = default;
};

enum class SlmMode : uint8_t { Off, Local, Cloud, Edge };

// [slm]: the language-model judge.
struct SlmConfig {
    SlmMode mode = SlmMode::Off;
    OptString model_path;
    std::string cloud_model = "gemma-4-27b-it";
    OptString edge_model_path;
    OptString gemini_api_key;
    uint64_t context_window = 20;
    uint32_t score_threshold = 40;
    bool capture_dataset = false;
    OptString dataset_path;
    std::optional<uint64_t> dataset_max_mb;
    bool operator==(const SlmConfig&) const = default;
};

enum class ModelArmorMode : uint8_t { Heuristic, Pro };

// [model_armor]: the prompt-injection scanner.
struct ModelArmorConfig {
    bool enabled = true;
    ModelArmorMode mode = ModelArmorMode::Heuristic;
    std::string proxy_endpoint = vendor::prompt_scan_url();
    bool scan_live_traffic = false;
    bool enforce = false;
    bool operator==(const ModelArmorConfig&) const = default;
};

// [containment]
struct ContainmentSection {
    bool enabled = false;
    bool operator==(const ContainmentSection&) const = default;
};

// [enforcement.categories]: free-text actions, stored as written.
struct EnforcementCategories {
    std::string credential_access = "observe";
    std::string data_exfiltration = "observe";
    std::string privilege_escalation = "observe";
    std::string prompt_injection = "observe";
    std::string supply_chain = "observe";
    std::string excessive_agency = "observe";
    std::string output_handling = "observe";
    std::string memory_poisoning = "observe";
    std::string tool_misuse = "observe";
    std::string rogue_agent = "observe";
    std::string system_prompt_leakage = "observe";
    std::string mcp_tool_poisoning = "observe";
    std::string harmful_content = "observe";
    bool operator==(const EnforcementCategories&) const = default;
};

// [enforcement]
struct EnforcementSection {
    std::string default_action = "observe";
    EnforcementCategories categories;
    bool operator==(const EnforcementSection&) const = default;
};

// [gateway]
struct GatewaySection {
    bool enabled = true;
    std::string bind = "127.0.0.1:7710";
    bool operator==(const GatewaySection&) const = default;
};

struct LoadReport;

struct DaemonConfig {
    DaemonSection daemon;
    HttpApiSection http_api;
    ConsoleSection console;
    SiemSection siem;
    PolicySection policy;
    DlpSection dlp;
    PatternReloadSection pattern_reload;
    UpdaterSection updater;
    CrashReportSection crash_report;
    CloudSyncSection cloud_sync;
    SlmConfig slm;
    ModelArmorConfig model_armor;
    ContainmentSection containment;
    EnforcementSection enforcement;
    GatewaySection gateway;

    bool operator==(const DaemonConfig&) const = default;

    // The default configuration (the same as a default-constructed record).
    static DaemonConfig defaults() { return DaemonConfig{}; }

    // Reads the file at `config_path()`; a missing or faulty file gives the defaults. Logs one line.
    static DaemonConfig load();
    // As `load`, and tells whether the file was found, loaded or faulty.
    static LoadReport load_with_status();
    // As `load_with_status`, from the given path.
    static LoadReport load_from(const std::filesystem::path& path);

    // Reads a configuration from TOML text, without logging. The error names the fault and,
    // where it has one, its line and column; it never quotes a string value of the file.
    static Result<DaemonConfig> parse(std::string_view toml_text);

    // The written form: every section in order, absent optional members left out.
    // Fails (and nothing should be written) when a text is not valid UTF-8 or an integer does not fit TOML.
    Result<std::string> to_toml() const;

    // The SIEM forwarder's targets built from [siem]: Splunk, Elasticsearch, syslog, Sentinel.
    SiemConfig to_siem_config() const;
};

// The most bytes of a configuration file that is read (at start-up and at SIGHUP).
inline constexpr std::size_t kMaxConfigBytes = std::size_t{16} << 20;

// The configuration file's text: a regular file of at most kMaxConfigBytes, valid UTF-8 (a FIFO
// or a device is refused without waiting on it). A daemon running as root refuses a file that a
// user other than root can write (another owner, world-writable, or group-writable with a group
// other than root's); `refused` then turns true.
Result<std::string> read_config_file(const std::filesystem::path& path, bool* refused = nullptr);

enum class LoadStatus {
    NotFound,  // the file could not be read as UTF-8 text: defaults
    Faulty,    // the file was read but is not a valid configuration: defaults
    Loaded,    // the file's own record
};

struct LoadReport {
    DaemonConfig config;
    LoadStatus status = LoadStatus::NotFound;
    std::filesystem::path path;
    std::string error;  // the reason, for NotFound and Faulty
};

// The inputs of `config_path`, so that root and ordinary users can be shown without changing user.
struct PathEnv {
    std::function<std::optional<std::string>(const char* name)> getenv;  // raw bytes of a variable, if set
    uid_t euid = 0;
    std::function<std::optional<std::string>()> passwd_home;  // the user's home from the password database

    // The running process's environment, effective uid and password entry.
    static PathEnv current();
};

// The configuration file's path: HALVORIN_CONFIG, else the user's configuration directory
// (non-root) or /etc/halvorin/daemon.toml (root).
std::filesystem::path config_path();
std::filesystem::path config_path(const PathEnv& env);

// Writes `text` as the whole file at `path`: missing parent directories are created, then the text
// goes to a temporary file in the same directory (mode 0600, synced) that is renamed over the path.
// A symbolic link at `path` is replaced, never followed.
Result<void> write_file(const std::filesystem::path& path, std::string_view text);

// The DLP engine's view of one key route.
struct DlpRouteConfig {
    std::string env_var;
    std::string destination;
    bool operator==(const DlpRouteConfig&) const = default;
};

// One route per entry, in file order.
std::vector<DlpRouteConfig> dlp_route_configs(const std::vector<DlpKeyRouteEntry>& routes);

// The file names of the enumerations ("off", "heuristic", "block", ...).
std::string_view name(SlmMode m);
std::string_view name(ModelArmorMode m);
std::string_view name(PiiAction a);

// JSON forms: every member present, in declaration order.
nlohmann::ordered_json to_json(const PiiSection& pii);
nlohmann::ordered_json to_json(const EnforcementSection& section);

// A request body that does not fit: the reply's status (415, 400 or 422) and its plain-text body.
struct BodyRejection {
    unsigned status = 0;
    std::string text;
    bool operator==(const BodyRejection&) const = default;
};

// Reads the body of an enforcement update. `content_type` is the request's Content-Type header
// (empty when absent); the JSON must be an `EnforcementSection` object (or its positional array),
// every member optional, members of other names skipped, a repeated member refused.
std::expected<EnforcementSection, BodyRejection> read_enforcement_body(std::string_view content_type,
                                                                       std::string_view body);

}  // namespace hv::config
