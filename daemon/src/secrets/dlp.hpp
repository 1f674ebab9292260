#pragma once
// The DLP engine: personal-data redaction with five lock-free switches and an action, the
// registry of API-key routes (a key may only be sent to its own destination) with the built-in
// provider table, and the checks for base64-hidden data and archive tools.
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "secrets/detector.hpp"
#include "secrets/exfil_indicators.hpp"

namespace hv::secrets {

inline constexpr std::string_view kPiiConfigLoaded = "PII config loaded";
inline constexpr std::string_view kPiiToggled = "PII redaction toggled";
inline constexpr std::string_view kRouteRegistered = "DLP route registered from config";

struct RedactResult {
    std::string redacted;
    std::vector<std::string> details;  // "ssn:2", "credit_card:1", ... in pass order
    std::uint64_t count = 0;
    bool operator==(const RedactResult&) const = default;
};

struct DlpVerdict {
    enum class Kind { Allow, Block, Warn };
    Kind kind = Kind::Allow;
    std::string reason;  // empty for Allow
    bool operator==(const DlpVerdict&) const = default;
};

struct Base64ExfilFinding {
    std::string decoded_preview;  // masked: no decoded secret is kept in the clear
    std::vector<std::string> details;
    std::uint32_t depth = 0;
    bool operator==(const Base64ExfilFinding&) const = default;
};

// One row of the built-in provider table.
struct ProviderRoute {
    std::string_view name;
    std::string_view pattern;
    std::vector<std::string_view> allowed;
    SecretKind kind;
};
std::span<const ProviderRoute> provider_routes();

class DlpEngine {
public:
    // No key routes; ssn, credit_card, email and phone on, ip_address off, action block.
    DlpEngine() = default;

    // For each route in order: reads the environment variable the route names; unset, not UTF-8
    // or empty skips the route silently; otherwise registers it (INFO "DLP route registered from
    // config" with `key`, the variable's name, and `dest`). Then replaces the list of configured
    // routes with `routes`, skipped ones included.
    void load_from_config(const std::vector<config::DlpRouteConfig>& routes);

    // Stores `key` and its allowed destination under `name`, replacing a route of that name.
    void add_route(std::string name, std::string key, std::string destination);
    // Removes the route `name`; false when there is none.
    bool remove_route(std::string_view name);

    // Takes the six personal-data settings; logs INFO "PII config loaded".
    void load_pii_config(const config::PiiSection& pii);
    // Sets one switch by its exact name ("ssn", "credit_card", "email", "phone", "ip_address"),
    // logs INFO "PII redaction toggled" and returns `enabled`; any other name changes nothing
    // and returns false.
    bool set_pii(std::string_view type, bool enabled);

    // Masks the enabled kinds of personal data in five passes (SSN, payment card, e-mail, phone,
    // IPv4), each switch read as its pass begins. Lock-free; callers bound the text.
    RedactResult redact(std::string_view text) const;

    // Whether `payload` may go to `dest`: every key found is judged (registered routes in name
    // order, then provider rows in table order; a match inside a key already found is that key);
    // the first misrouted key blocks, Allow when all may go there, and only when none was found
    // an unrouted secret token gives Warn. Key values reach no log or reason.
    DlpVerdict inspect(std::string_view payload, std::string_view dest) const;

    std::vector<config::DlpRouteConfig> configured_routes() const;
    std::size_t route_count() const;
    bool has_route(std::string_view name) const;
    config::PiiSection pii() const;
    // The action of personal-data findings, read and written without a lock.
    config::PiiAction pii_action() const { return action_.load(std::memory_order_relaxed); }
    void set_pii_action(config::PiiAction a) { action_.store(a, std::memory_order_relaxed); }

    // The exfiltration tracker (it has its own lock).
    ExfilIndicators& exfil_indicators() const { return exfil_; }

private:
    struct Route {
        std::string key;  // the secret itself: kept in memory only, never logged
        std::string destination;
    };

    mutable std::shared_mutex mu_;  // routes_ and configured_
    std::map<std::string, Route, std::less<>> routes_;
    std::vector<config::DlpRouteConfig> configured_;

    std::atomic<bool> ssn_{true};
    std::atomic<bool> credit_card_{true};
    std::atomic<bool> email_{true};
    std::atomic<bool> phone_{true};
    std::atomic<bool> ip_address_{false};
    std::atomic<config::PiiAction> action_{config::PiiAction::Block};
    mutable ExfilIndicators exfil_;
};

namespace dlp {

// True when an entry matches `host`: ".d" matches "d" and any host ending in ".d"; any other
// entry only the identical host. Byte-exact.
bool domain_matches(std::string_view host, std::span<const std::string_view> allowed);
bool domain_matches(std::string_view host, std::span<const std::string> allowed);

// The first base64 blob of the text that decodes to sensitive content, or that is nested more
// than two layers deep. Linear in the text; at most five decodes per blob.
std::optional<Base64ExfilFinding> detect_base64_exfil(std::string_view text);

// Strict RFC 4648 decoding (canonical padding, zero trailing bits); none when not base64.
std::optional<std::string> decode_base64_strict(std::string_view text);

// Whether the last path component of `name` is an archiving or compression tool.
bool is_archive_tool(std::string_view name);

// The allowed list as shown in verdicts: ["a", "b"].
std::string format_allowed(std::span<const std::string_view> allowed);

}  // namespace dlp
}  // namespace hv::secrets
