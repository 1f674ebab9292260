#include "scanner/supply_chain.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "common/digest.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "fscache/fscache.hpp"
#include "scanner/safe_open.hpp"
#include "secrets/detector.hpp"

namespace hv::scanner {

namespace fs = std::filesystem;

std::string_view display_name(RiskLevel level) {
    static constexpr std::array<std::string_view, 5> names = {"Clean", "Low", "Medium", "High", "Critical"};
    return names[static_cast<std::size_t>(level)];
}

std::string_view json_name(RiskLevel level) {
    return json::Enum<RiskLevel>::names[static_cast<std::size_t>(level)];
}

namespace supply_chain {

namespace {

constexpr std::size_t kEntropyMinBytes = 64;  // measured only above this length
constexpr double kObfuscatedBits = 7.0;
constexpr double kSuspiciousBits = 6.5;

// A path that holds one of these (a dependency, vendored or version-control tree) is never
// scanned.
constexpr std::array<std::string_view, 3> kSkippedTrees = {"node_modules", ".git", "/vendor/"};

constexpr std::array<std::string_view, 15> kScanExtensions = {"json", "yaml", "toml", "mjs", "cjs", "yml", "env", "ini",
                                                              "js",   "ts",   "py",   "rb",  "go",  "rs",  "sh"};

// "Entropy 7.93 >= 7.0 — likely obfuscated"
std::string sc_entropy_detail(double h, double threshold, std::string_view ending) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Entropy %.2f >= %.1f \u2014 ", h, threshold);
    std::string out(buf);
    out += ending;
    return out;
}

}  // namespace

double entropy(std::string_view bytes) {
    if (bytes.empty()) return 0.0;
    std::array<std::uint64_t, 256> counts{};
    for (unsigned char c : bytes) ++counts[c];
    const double n = static_cast<double>(bytes.size());
    double h = 0.0;
    for (std::uint64_t c : counts) {
        if (c == 0) continue;
        const double p = static_cast<double>(c) / n;
        h -= p * std::log2(p);
    }
    return h;
}

ScanReport oversize_report(std::string path_text, std::uint64_t size) {
    ScanReport report;
    report.path = std::move(path_text);
    log::debug(kSkipOverCap, {{"path", report.path}, {"size", size}});
    report.risk_level = RiskLevel::Low;
    report.scanned_at = time::now();
    return report;
}

ScanReport scan_bytes(std::string path_text, std::string_view bytes) {
    ScanReport report;
    report.path = std::move(path_text);
    report.blake3_hex = digest::blake3_hex(bytes);

    if (bytes.size() > kEntropyMinBytes) {
        const double h = entropy(bytes);
        if (h >= kObfuscatedBits) {
            report.findings.push_back({FindingKind::HighEntropy,
                                       sc_entropy_detail(h, kObfuscatedBits, "likely obfuscated"),
                                       report.path});
        } else if (h >= kSuspiciousBits) {
            report.findings.push_back({FindingKind::HighEntropy,
                                       sc_entropy_detail(h, kSuspiciousBits, "suspicious"),
                                       report.path});
        }
    }

    bool secret = false;
    if (utf8::is_valid(bytes)) {
        // The detector's line scan over the bytes already read: the same findings as its file
        // scan, without reading the file a second time (and without a change in between).
        for (const auto& s : secrets::detector::scan_text(report.path, bytes)) {
            secret = true;
            report.findings.push_back({FindingKind::SecretDetected,
                                       std::string(secrets::display_name(s.kind)) + " at line " +
                                           std::to_string(s.line_number) + " (" + s.masked + ")",
                                       report.path});
        }
    }

    if (secret)
        report.risk_level = RiskLevel::High;
    else if (!report.findings.empty())
        report.risk_level = RiskLevel::Medium;
    else
        report.risk_level = RiskLevel::Clean;
    report.scanned_at = time::now();
    return report;
}

Result<ScanReport> scan_file(const fs::path& path) {
    std::string shown = utf8::sanitize(path.native());
    auto fd = safe_open::open_scanned(path, safe_open::Want::File);
    if (!fd) return std::unexpected(std::move(fd.error()));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(Error::os(errno));
    // A directory or other non-file has no size; the read below reports it.
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes)
        return oversize_report(std::move(shown), static_cast<std::uint64_t>(st.st_size));
    // The cap also bounds a file that grew since its size was read.
    auto bytes = fscache::read(fd->get(), kMaxFileBytes);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return scan_bytes(std::move(shown), *bytes);
}

bool is_eligible(std::string_view path_text, std::string_view file_name) {
    if (!utf8::is_valid(path_text)) return is_eligible(utf8::sanitize(path_text), utf8::sanitize(file_name));
    for (std::string_view skip : kSkippedTrees)
        if (path_text.find(skip) != std::string_view::npos) return false;
    if (file_name.size() >= 4 && file_name.starts_with(".env")) return true;
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view ext = file_name.substr(dot + 1);
    for (std::string_view e : kScanExtensions)
        if (ext == e) return true;
    return false;
}

bool excluded_dir(std::string_view dir_text) {
    std::string with_slash = utf8::is_valid(dir_text) ? std::string(dir_text) : utf8::sanitize(dir_text);
    with_slash.push_back('/');
    for (std::string_view skip : kSkippedTrees)
        if (with_slash.find(skip) != std::string::npos) return true;
    return false;
}

std::vector<ScanReport> scan_directory(const fs::path& root) {
    std::vector<ScanReport> out;
    // The root itself is followed when it is a link.
    auto opened = safe_open::open_root(root);
    if (!opened) return out;
    UniqueFd fd = std::move(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return out;
    if (S_ISREG(st.st_mode)) {
        std::string text = utf8::sanitize(root.native());
        if (!is_eligible(text, utf8::sanitize(root.filename().native()))) return out;
        if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
            out.push_back(oversize_report(std::move(text), static_cast<std::uint64_t>(st.st_size)));
        } else if (auto bytes = fscache::read(fd.get(), kMaxFileBytes)) {
            out.push_back(scan_bytes(std::move(text), *bytes));
        }
        return out;
    }
    if (!S_ISDIR(st.st_mode)) return out;

    // The entries' own types: links are neither followed nor taken as files.
    safe_open::TreeWalk walk(
        std::move(fd), root.native(), SIZE_MAX,
        [](std::string_view dir, std::size_t) { return !excluded_dir(dir); },
        [](std::string_view path, std::string_view name, std::size_t) { return is_eligible(path, name); });
    while (const safe_open::WalkedFile* f = walk.next()) {
        std::string text = utf8::sanitize(f->path);
        if (static_cast<std::uint64_t>(f->seen.st_size) > kMaxFileBytes) {
            out.push_back(oversize_report(std::move(text), static_cast<std::uint64_t>(f->seen.st_size)));
            continue;
        }
        if (auto bytes = walk.read(*f, kMaxFileBytes)) out.push_back(scan_bytes(std::move(text), *bytes));
    }
    return out;
}

}  // namespace supply_chain
}  // namespace hv::scanner
