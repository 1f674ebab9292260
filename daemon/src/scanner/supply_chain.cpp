#include "scanner/supply_chain.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "common/digest.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "fscache/fscache.hpp"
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

constexpr std::array<std::string_view, 15> kScanExtensions = {"json", "yaml", "toml", "mjs", "cjs", "yml", "env", "ini",
                                                              "js",   "ts",   "py",   "rb",  "go",  "rs",  "sh"};

Error sc_error_of(const std::error_code& ec) { return Error::os(ec.value()); }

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

Result<ScanReport> scan_file(const fs::path& path) {
    ScanReport report;
    report.path = utf8::sanitize(path.native());

    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec) return std::unexpected(sc_error_of(ec));
    // A directory or other non-file has no size; the read below reports it.
    std::uint64_t size = 0;
    if (fs::is_regular_file(st)) {
        size = fs::file_size(path, ec);
        if (ec) return std::unexpected(sc_error_of(ec));
    }
    if (size > kMaxFileBytes) {
        log::debug(kSkipOverCap, {{"path", report.path}, {"size", size}});
        report.risk_level = RiskLevel::Low;
        report.scanned_at = time::now();
        return report;
    }

    // The cap also bounds a file that grew since its size was read.
    auto bytes = fscache::read(path, kMaxFileBytes);
    if (!bytes) return std::unexpected(std::move(bytes.error()));

    report.blake3_hex = digest::blake3_hex(*bytes);

    if (bytes->size() > kEntropyMinBytes) {
        const double h = entropy(*bytes);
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
    if (utf8::is_valid(*bytes)) {
        // The detector's line scan over the bytes already read: the same findings as its file
        // scan, without reading the file a second time (and without a change in between).
        for (const auto& s : secrets::detector::scan_text(report.path, *bytes)) {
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

bool is_eligible(std::string_view path_text, std::string_view file_name) {
    for (std::string_view skip : {std::string_view("node_modules"), std::string_view(".git"),
                                  std::string_view("/vendor/")})
        if (path_text.find(skip) != std::string_view::npos) return false;
    if (file_name.size() >= 4 && file_name.starts_with(".env")) return true;
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view ext = file_name.substr(dot + 1);
    for (std::string_view e : kScanExtensions)
        if (ext == e) return true;
    return false;
}

std::vector<ScanReport> scan_directory(const fs::path& root) {
    std::vector<ScanReport> out;
    auto consider = [&out](const fs::path& p) {
        const std::string text = utf8::sanitize(p.native());
        const std::string name = utf8::sanitize(p.filename().native());
        if (!is_eligible(text, name)) return;
        if (auto r = scan_file(p)) out.push_back(std::move(*r));
    };

    std::error_code ec;
    const fs::file_status root_st = fs::status(root, ec);  // the root itself is followed
    if (ec) return out;
    if (fs::is_regular_file(root_st)) {
        consider(root);
        return out;
    }
    if (!fs::is_directory(root_st)) return out;

    // Depth-first, each entry before its contents; one open directory per level below the root.
    std::vector<fs::directory_iterator> stack;
    fs::directory_iterator top(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) return out;
    stack.push_back(std::move(top));
    while (!stack.empty()) {
        fs::directory_iterator& it = stack.back();
        if (it == fs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        const fs::directory_entry entry = *it;
        it.increment(ec);
        if (ec) {
            // The rest of this directory cannot be listed.
            stack.pop_back();
            ec.clear();
        }
        // The entry's own type: links are neither followed nor taken as files.
        const fs::file_type type = entry.symlink_status(ec).type();
        if (ec) {
            ec.clear();
            continue;
        }
        if (type == fs::file_type::regular) {
            consider(entry.path());
        } else if (type == fs::file_type::directory) {
            fs::directory_iterator sub(entry.path(), fs::directory_options::skip_permission_denied, ec);
            if (ec) {
                ec.clear();
                continue;
            }
            stack.push_back(std::move(sub));
        }
    }
    return out;
}

}  // namespace supply_chain
}  // namespace hv::scanner
