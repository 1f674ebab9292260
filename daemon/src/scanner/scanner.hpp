#pragma once
// The verified package registry: the in-memory inventory of scanned skill and package files, one
// entry per file name and content, with a package-kind guess, the last supply-chain scan and a
// status the operator can override. Never written to disk.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "scanner/supply_chain.hpp"

namespace hv::scanner {

enum class PackageKind : std::uint8_t {
    McpServer,
    ClaudeCodeExtension,
    CursorPlugin,
    CopilotExtension,
    VsCodeExtension,
    NpmPackage,
    PipPackage,
    Other,
};

enum class VerificationStatus : std::uint8_t { Verified, Unverified, Malicious, Quarantined, Pending };

struct ScanSummary {
    time::Timestamp scanned_at{};
    RiskLevel risk_level = RiskLevel::Clean;
    std::uint64_t findings = 0;
    std::uint64_t secrets_found = 0;
    bool injection = false;
    bool operator==(const ScanSummary&) const = default;
};

struct RegistryEntry {
    std::string id;  // 16 lower-case hex characters
    std::string name;
    std::optional<std::string> publisher;
    PackageKind kind = PackageKind::Other;
    std::optional<std::string> version;
    std::string install_path;
    std::string blake3_hex;
    VerificationStatus status = VerificationStatus::Unverified;
    RiskLevel risk_level = RiskLevel::Clean;
    std::optional<ScanSummary> last_scan;
    time::Timestamp detected_at{};
    time::Timestamp updated_at{};
    bool user_allowed = false;
    bool operator==(const RegistryEntry&) const = default;
};

struct RegistrySummary {
    std::uint64_t total = 0;
    std::uint64_t verified = 0;
    std::uint64_t malicious = 0;
    std::uint64_t quarantine = 0;
    std::uint64_t pending = 0;
    bool operator==(const RegistrySummary&) const = default;
};

// The package kind guessed from the whole path (first matching rule on its lower-cased text).
PackageKind package_kind_of(std::string_view path_text);
// The entry id of a file name and its digest: the first 16 hex digits of BLAKE3(name + "-" + hex).
std::string registry_id(std::string_view name, std::string_view blake3_hex);

// One blocking mutex guards the map; no operation does I/O or waits while holding it. Full at
// `cap` entries: a new id then evicts the verified, unverified or pending entry updated longest
// ago, and a malicious or quarantined one only when no other is left (so that a flood of new
// files cannot flush what an operator must see).
class VerifiedRegistry {
public:
    static constexpr std::size_t kDefaultCap = 10000;
    static constexpr std::string_view kFullWarning = "Verified registry full \u2014 evicting oldest entries";

    explicit VerifiedRegistry(std::size_t cap = kDefaultCap) : cap_(cap == 0 ? 1 : cap) {}

    // Stores (replacing whole any entry of the same id) and returns a copy of the entry for the
    // scanned file. `injection` is the caller's prompt-injection verdict for it.
    RegistryEntry ingest_scan(const std::filesystem::path& path, const ScanReport& report, bool injection);
    std::vector<RegistryEntry> list() const;
    RegistrySummary summary() const;
    // Operator overrides; false for an id no entry has.
    bool allow(std::string_view id);
    bool quarantine(std::string_view id);
    // How many entries the cap has evicted so far.
    std::uint64_t evicted() const;

private:
    using AgeIndex = std::set<std::pair<time::Timestamp, std::string>>;  // (updated_at, id)

    bool set_status(std::string_view id, VerificationStatus status, bool user_allowed);
    // The age index an entry of `status` is kept in: malicious and quarantined entries apart.
    AgeIndex& ages_of(VerificationStatus status);

    const std::size_t cap_;
    mutable std::mutex mu_;
    std::map<std::string, RegistryEntry, std::less<>> entries_;
    AgeIndex by_age_;          // every entry that is neither malicious nor quarantined
    AgeIndex flagged_by_age_;  // the malicious and quarantined ones
    std::uint64_t evicted_ = 0;
};

}  // namespace hv::scanner

namespace hv::json {

template <>
struct Enum<scanner::PackageKind> {
    static constexpr std::array<std::string_view, 8> names = {
        "mcp_server",         "claude_code_extension", "cursor_plugin", "copilot_extension",
        "vs_code_extension", "npm_package",           "pip_package",   "other"};
};

template <>
struct Enum<scanner::VerificationStatus> {
    static constexpr std::array<std::string_view, 5> names = {"verified", "unverified", "malicious", "quarantined",
                                                              "pending"};
};

template <>
struct Record<scanner::ScanSummary> {
    using R = scanner::ScanSummary;
    static constexpr std::string_view name = "ScanSummary";
    static constexpr auto fields =
        std::make_tuple(field("scanned_at", &R::scanned_at), field("risk_level", &R::risk_level),
                        field("findings", &R::findings), field("secrets_found", &R::secrets_found),
                        field("injection", &R::injection));
};

template <>
struct Record<scanner::RegistryEntry> {
    using R = scanner::RegistryEntry;
    static constexpr std::string_view name = "RegistryEntry";
    static constexpr auto fields = std::make_tuple(
        field("id", &R::id), field("name", &R::name), field("publisher", &R::publisher), field("kind", &R::kind),
        field("version", &R::version), field("install_path", &R::install_path), field("blake3_hex", &R::blake3_hex),
        field("status", &R::status), field("risk_level", &R::risk_level), field("last_scan", &R::last_scan),
        field("detected_at", &R::detected_at), field("updated_at", &R::updated_at),
        field("user_allowed", &R::user_allowed));
};

template <>
struct Record<scanner::RegistrySummary> {
    using R = scanner::RegistrySummary;
    static constexpr std::string_view name = "RegistrySummary";
    static constexpr auto fields =
        std::make_tuple(field("total", &R::total), field("verified", &R::verified), field("malicious", &R::malicious),
                        field("quarantine", &R::quarantine), field("pending", &R::pending));
};

}  // namespace hv::json
