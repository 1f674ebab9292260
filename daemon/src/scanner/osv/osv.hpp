#pragma once
// The package-install side of the OSV check: recognising the one package an install command
// names, the records of an OSV query and its reply, and what a finished check condenses to.
// Pure and free of the network; the query itself is scanner/osv/check.hpp.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"

namespace hv::scanner::osv {

enum class Ecosystem : std::uint8_t { Npm, PyPI, CratesIo, Go, Maven, RubyGems, NuGet, Packagist };

// The ecosystem's OSV name: "npm", "PyPI", "crates.io", "Go", "Maven", "RubyGems", "NuGet",
// "Packagist".
std::string_view osv_name(Ecosystem e);

struct PackageInstall {
    std::string name;                    // never empty; as written in the command
    std::optional<std::string> version;  // present only when the command names one (may be "")
    Ecosystem ecosystem = Ecosystem::Npm;
    bool operator==(const PackageInstall&) const = default;
};

// The one package of a package-manager install command (npm/bun/pnpm/yarn, pip/pip3/uv,
// cargo, go get, gem), or none. `process_name` is the executable's name or path, `command` the
// whole command text. Cheap for a command that is not an install, whatever its length.
std::optional<PackageInstall> parse_install_command(std::string_view process_name, std::string_view command);

// "lodash@4" gives lodash and 4, "@types/node@18" gives @types/node and 18, "a@" gives a and "".
std::pair<std::string, std::optional<std::string>> parse_name_at_version(std::string_view word);

// --- the query body

struct OsvPackage {
    std::string name;
    std::string ecosystem;
};

struct OsvQuery {
    OsvPackage package;
    std::optional<std::string> version;  // left out of the body when absent
};

OsvQuery query_for(const PackageInstall& package);

// --- the reply (read strictly: a member given twice, a null inside an array, a missing
// required member, a member of the wrong type or text after the value fails the whole reply)

struct OsvSeverity {
    std::string type;
    std::string score;
};

struct OsvReference {
    std::string type;
    std::string url;
};

struct OsvRangeEvent {
    std::optional<std::string> introduced;
    std::optional<std::string> fixed;
};

struct OsvRange {
    std::string type;
    std::vector<OsvRangeEvent> events;
};

struct OsvAffected {
    std::vector<OsvRange> ranges;
};

struct OsvVulnerability {
    std::string id;
    std::optional<std::string> summary;
    std::optional<std::string> details;
    std::vector<OsvSeverity> severity;
    std::vector<std::string> aliases;
    std::vector<OsvReference> references;
    std::vector<OsvAffected> affected;
};

struct OsvResponse {
    std::vector<OsvVulnerability> vulns;
};

// The reply body as an OsvResponse, or the reader's error text.
std::expected<OsvResponse, std::string> parse_response(std::string_view body);

// For each vulnerability in order, its first alias that begins with "CVE-" (at most one each;
// duplicates across vulnerabilities stay).
std::vector<std::string> collect_cve_ids(const std::vector<OsvVulnerability>& vulns);

struct VulnCheckResult {
    PackageInstall package;
    std::vector<OsvVulnerability> vulns;  // reply order; empty when clean
    time::Timestamp checked_at{};

    // The largest "CVSS_V3"/"CVSS_V4" score that reads as a number, or none.
    std::optional<float> highest_severity() const;
    // "lodash@latest: 2 vuln(s) [CVE-2021-23337]", "express@4: clean".
    std::string summary() const;
};

// Debug forms used in the check's log line: Some("4") / None, and ["CVE-1", "CVE-2"].
std::string debug_optional(const std::optional<std::string>& v);
std::string debug_list(const std::vector<std::string>& items);

}  // namespace hv::scanner::osv

namespace hv::json {

template <>
struct Enum<scanner::osv::Ecosystem> {
    static constexpr std::array<std::string_view, 8> names = {"npm",   "PyPI",     "crates.io", "Go",
                                                              "Maven", "RubyGems", "NuGet",     "Packagist"};
};

template <>
struct Record<scanner::osv::OsvPackage> {
    using R = scanner::osv::OsvPackage;
    static constexpr std::string_view name = "OsvPackage";
    static constexpr auto fields = std::make_tuple(field("name", &R::name), field("ecosystem", &R::ecosystem));
};

template <>
struct Record<scanner::osv::OsvQuery> {
    using R = scanner::osv::OsvQuery;
    static constexpr std::string_view name = "OsvQuery";
    static constexpr auto fields =
        std::make_tuple(field("package", &R::package), field("version", &R::version, SkipIfNone));
};

template <>
struct Record<scanner::osv::OsvSeverity> {
    using R = scanner::osv::OsvSeverity;
    static constexpr std::string_view name = "OsvSeverity";
    static constexpr auto fields = std::make_tuple(field("type", &R::type), field("score", &R::score));
};

template <>
struct Record<scanner::osv::OsvReference> {
    using R = scanner::osv::OsvReference;
    static constexpr std::string_view name = "OsvReference";
    static constexpr auto fields = std::make_tuple(field("type", &R::type), field("url", &R::url));
};

template <>
struct Record<scanner::osv::OsvRangeEvent> {
    using R = scanner::osv::OsvRangeEvent;
    static constexpr std::string_view name = "OsvRangeEvent";
    static constexpr auto fields = std::make_tuple(field("introduced", &R::introduced), field("fixed", &R::fixed));
};

template <>
struct Record<scanner::osv::OsvRange> {
    using R = scanner::osv::OsvRange;
    static constexpr std::string_view name = "OsvRange";
    static constexpr auto fields = std::make_tuple(field("type", &R::type), field("events", &R::events, Defaulted));
};

template <>
struct Record<scanner::osv::OsvAffected> {
    using R = scanner::osv::OsvAffected;
    static constexpr std::string_view name = "OsvAffected";
    static constexpr auto fields = std::make_tuple(field("ranges", &R::ranges, Defaulted));
};

template <>
struct Record<scanner::osv::OsvVulnerability> {
    using R = scanner::osv::OsvVulnerability;
    static constexpr std::string_view name = "OsvVulnerability";
    static constexpr auto fields =
        std::make_tuple(field("id", &R::id), field("summary", &R::summary), field("details", &R::details),
                        field("severity", &R::severity, Defaulted), field("aliases", &R::aliases, Defaulted),
                        field("references", &R::references, Defaulted), field("affected", &R::affected, Defaulted));
};

template <>
struct Record<scanner::osv::OsvResponse> {
    using R = scanner::osv::OsvResponse;
    static constexpr std::string_view name = "OsvResponse";
    static constexpr auto fields = std::make_tuple(field("vulns", &R::vulns, Defaulted));
};

}  // namespace hv::json
