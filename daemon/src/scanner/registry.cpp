#include <algorithm>

#include "common/digest.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "scanner/scanner.hpp"

namespace hv::scanner {

namespace fs = std::filesystem;

namespace {

// Every 1,000th eviction is reported again, besides the first.
constexpr std::uint64_t kEvictionReportEvery = 1000;

bool reg_contains(std::string_view s, std::string_view word) { return s.find(word) != std::string_view::npos; }

// The last component of the path, or the whole path when it has none (the root, "..").
std::string reg_name_of(const fs::path& path) {
    fs::path p = path;
    while (p.has_filename() == false && p.has_relative_path() && p != p.parent_path()) p = p.parent_path();
    const fs::path name = p.filename();
    if (name.empty() || name == "..") return utf8::sanitize(path.native());
    return utf8::sanitize(name.native());
}

VerificationStatus reg_status_of(const ScanReport& report, bool injection) {
    if (injection) return VerificationStatus::Malicious;
    // A report without a digest is of a file too large to scan: nothing vouches for it.
    if (report.blake3_hex.empty()) return VerificationStatus::Unverified;
    switch (report.risk_level) {
        case RiskLevel::Clean:
        case RiskLevel::Low:
            return VerificationStatus::Verified;
        case RiskLevel::Medium:
            return VerificationStatus::Unverified;
        case RiskLevel::High:
            return VerificationStatus::Quarantined;
        case RiskLevel::Critical:
            return VerificationStatus::Malicious;
    }
    return VerificationStatus::Unverified;
}

}  // namespace

PackageKind package_kind_of(std::string_view path_text) {
    const std::string p = utf8::to_lower(path_text);
    if (reg_contains(p, "mcp")) return PackageKind::McpServer;
    if (reg_contains(p, "claude")) return PackageKind::ClaudeCodeExtension;
    if (reg_contains(p, "cursor")) return PackageKind::CursorPlugin;
    if (reg_contains(p, "copilot")) return PackageKind::CopilotExtension;
    if (reg_contains(p, "node_modules") || p.ends_with(".js") || p.ends_with(".mjs")) return PackageKind::NpmPackage;
    if (reg_contains(p, "site-packages") || p.ends_with(".py")) return PackageKind::PipPackage;
    if (reg_contains(p, ".vscode")) return PackageKind::VsCodeExtension;
    return PackageKind::Other;
}

std::string registry_id(std::string_view name, std::string_view blake3_hex) {
    std::string input;
    input.reserve(name.size() + 1 + blake3_hex.size());
    input.append(name).push_back('-');
    input.append(blake3_hex);
    return digest::blake3_hex(input).substr(0, 16);
}

RegistryEntry VerifiedRegistry::ingest_scan(const fs::path& path, const ScanReport& report, bool injection) {
    // Everything but the map update is worked out before the lock is taken.
    RegistryEntry e;
    e.name = reg_name_of(path);
    e.id = registry_id(e.name, report.blake3_hex);
    e.install_path = utf8::sanitize(path.native());
    e.kind = package_kind_of(e.install_path);
    e.blake3_hex = report.blake3_hex;
    e.status = reg_status_of(report, injection);
    e.risk_level = report.risk_level;
    ScanSummary s;
    s.scanned_at = report.scanned_at;
    s.risk_level = report.risk_level;
    s.findings = report.findings.size();
    s.secrets_found = static_cast<std::uint64_t>(std::count_if(
        report.findings.begin(), report.findings.end(),
        [](const ScanFinding& f) { return f.kind == FindingKind::SecretDetected; }));
    s.injection = injection;
    e.last_scan = s;

    bool warn = false;
    std::uint64_t evicted_now = 0;
    {
        std::lock_guard lock(mu_);
        e.detected_at = e.updated_at = time::now();
        auto it = entries_.find(e.id);
        if (it != entries_.end()) {
            ages_of(it->second.status).erase({it->second.updated_at, it->second.id});
            it->second = e;
        } else {
            while (entries_.size() >= cap_ && !(by_age_.empty() && flagged_by_age_.empty())) {
                AgeIndex& from = by_age_.empty() ? flagged_by_age_ : by_age_;
                auto oldest = from.begin();
                entries_.erase(oldest->second);
                from.erase(oldest);
                ++evicted_;
                if (evicted_ == 1 || evicted_ % kEvictionReportEvery == 0) warn = true;
            }
            entries_.emplace(e.id, e);
        }
        ages_of(e.status).emplace(e.updated_at, e.id);
        evicted_now = evicted_;
    }
    if (warn) log::warn(kFullWarning, {{"cap", static_cast<std::uint64_t>(cap_)}, {"evicted", evicted_now}});
    return e;
}

std::vector<RegistryEntry> VerifiedRegistry::list() const {
    std::lock_guard lock(mu_);
    std::vector<RegistryEntry> out;
    out.reserve(entries_.size());
    for (const auto& [id, e] : entries_) out.push_back(e);
    return out;
}

RegistrySummary VerifiedRegistry::summary() const {
    std::lock_guard lock(mu_);
    RegistrySummary s;
    s.total = entries_.size();
    for (const auto& [id, e] : entries_) {
        switch (e.status) {
            case VerificationStatus::Verified:
                ++s.verified;
                break;
            case VerificationStatus::Malicious:
                ++s.malicious;
                break;
            case VerificationStatus::Quarantined:
                ++s.quarantine;
                break;
            case VerificationStatus::Pending:
                ++s.pending;
                break;
            case VerificationStatus::Unverified:
                break;
        }
    }
    return s;
}

bool VerifiedRegistry::set_status(std::string_view id, VerificationStatus status, bool user_allowed) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    RegistryEntry& e = it->second;
    ages_of(e.status).erase({e.updated_at, e.id});
    e.user_allowed = user_allowed;
    e.status = status;
    e.updated_at = time::now();
    ages_of(e.status).emplace(e.updated_at, e.id);
    return true;
}

VerifiedRegistry::AgeIndex& VerifiedRegistry::ages_of(VerificationStatus status) {
    return status == VerificationStatus::Malicious || status == VerificationStatus::Quarantined ? flagged_by_age_
                                                                                               : by_age_;
}

bool VerifiedRegistry::allow(std::string_view id) { return set_status(id, VerificationStatus::Unverified, true); }

bool VerifiedRegistry::quarantine(std::string_view id) {
    return set_status(id, VerificationStatus::Quarantined, false);
}

std::uint64_t VerifiedRegistry::evicted() const {
    std::lock_guard lock(mu_);
    return evicted_;
}

}  // namespace hv::scanner
