#pragma once
// The supply-chain file scanner: one file judged by what it is (BLAKE3 fingerprint, byte entropy,
// credentials shipped inside it), and the same over every source, configuration and script file
// of a tree. Synchronous and stateless: callers on the I/O threads run it on the blocking pool.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace hv::scanner {

enum class RiskLevel : std::uint8_t { Clean, Low, Medium, High, Critical };

// "Clean" ... "Critical", where a text is shown.
std::string_view display_name(RiskLevel level);
// "clean" ... "critical", the JSON text.
std::string_view json_name(RiskLevel level);

enum class FindingKind : std::uint8_t { HighEntropy, SecretDetected };

struct ScanFinding {
    FindingKind kind{};
    std::string detail;
    std::string file;  // the scanned path as text, invalid UTF-8 replaced
    bool operator==(const ScanFinding&) const = default;
};

struct ScanReport {
    std::string path;        // as the caller passed it, invalid UTF-8 replaced
    std::string blake3_hex;  // empty for a file over the size cap (never read)
    std::vector<ScanFinding> findings;  // the entropy finding first, then the secrets in line order
    RiskLevel risk_level = RiskLevel::Clean;
    time::Timestamp scanned_at{};  // when the scan ended
};

namespace supply_chain {

inline constexpr std::uint64_t kMaxFileBytes = 16777216;
inline constexpr std::string_view kSkipOverCap = "Supply-chain scan skipped: file exceeds 16 MiB cap";

// The report of one file, opened once as safe_open::open_scanned does (a link is followed only
// at a home's skill location, to a place its owner controls). Fails with the operating system's
// error when the file cannot be opened or read. A file over kMaxFileBytes is not read: DEBUG
// kSkipOverCap and an empty low-risk report. Blocking.
Result<ScanReport> scan_file(const std::filesystem::path& path);

// The report of a file's bytes, read by the caller (at most kMaxFileBytes); `path_text` as the
// report shows it.
ScanReport scan_bytes(std::string path_text, std::string_view bytes);
// The report of a file of `size` bytes, over the cap and not read: DEBUG kSkipOverCap.
ScanReport oversize_report(std::string path_text, std::uint64_t size);

// The reports of the eligible files under `root` (a file root gives itself), in walk order: no
// depth limit, the root followed when it is a link, links below it never (each file read through
// the walk's open directory); dependency and version-control trees and unreadable entries left
// out. Never fails. Blocking.
std::vector<ScanReport> scan_directory(const std::filesystem::path& root);

// The walk's selection of one regular file by its path and file name as listed (bytes that are
// not UTF-8 judged as U+FFFD).
bool is_eligible(std::string_view path_text, std::string_view file_name);
// True when no file below the directory `dir_text` can be eligible (its path, bytes that are not
// UTF-8 judged as U+FFFD, holds "node_modules", ".git" or "/vendor/" once a "/" is added).
bool excluded_dir(std::string_view dir_text);

// Shannon entropy of the bytes in bits per byte (0 for none).
double entropy(std::string_view bytes);

}  // namespace supply_chain
}  // namespace hv::scanner

namespace hv::json {

template <>
struct Enum<scanner::RiskLevel> {
    static constexpr std::array<std::string_view, 5> names = {"clean", "low", "medium", "high", "critical"};
};

template <>
struct Enum<scanner::FindingKind> {
    static constexpr std::array<std::string_view, 2> names = {"high_entropy", "secret_detected"};
};

template <>
struct Record<scanner::ScanFinding> {
    using R = scanner::ScanFinding;
    static constexpr std::string_view name = "ScanFinding";
    static constexpr auto fields =
        std::make_tuple(field("kind", &R::kind), field("detail", &R::detail), field("file", &R::file));
};

template <>
struct Record<scanner::ScanReport> {
    using R = scanner::ScanReport;
    static constexpr std::string_view name = "ScanReport";
    static constexpr auto fields = std::make_tuple(field("path", &R::path), field("blake3_hex", &R::blake3_hex),
                                                   field("findings", &R::findings),
                                                   field("risk_level", &R::risk_level),
                                                   field("scanned_at", &R::scanned_at));
};

}  // namespace hv::json
