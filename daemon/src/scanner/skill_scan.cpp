#include "scanner/skill_scan.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "common/utf8.hpp"
#include "fscache/fscache.hpp"
#include "scanner/model_armor.hpp"
#include "scanner/patterns/patterns.hpp"
#include "scanner/walk.hpp"

namespace hv::scanner::skill_surface {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPatternTextCap = 16777216;

constexpr std::array<std::string_view, 13> kInjectionExtensions = {"md",  "js",  "ts",   "py",   "rs",   "sh",  "txt",
                                                                   "yml", "zsh", "json", "yaml", "toml", "bash"};

struct RootWork {
    std::vector<ScanReport> supply;
    std::vector<fs::path> injection_files;
    std::vector<patterns::PatternFinding> patterns;
    bool pattern_critical = false;
    bool pattern_high = false;
};

// The blocking part of one root: the supply-chain walk, the injection file list, the pattern pass.
RootWork sk_root_work(const fs::path& root) {
    RootWork w;
    w.supply = supply_chain::scan_directory(root);
    for (auto& p : collect_files(root, kInjectionDepth)) {
        const std::string raw = p.filename().native();
        if (is_injection_candidate(utf8::is_valid(raw) ? std::string_view(raw) : std::string_view()))
            w.injection_files.push_back(std::move(p));
    }
    for (const auto& p : collect_root_files(root)) {
        auto bytes = fscache::read(p, kPatternTextCap);
        if (!bytes || bytes->size() > kPatternTextCap) continue;
        const std::string text = utf8::is_valid(*bytes) ? std::move(*bytes) : utf8::sanitize(*bytes);
        for (auto& f : patterns::scan_file_patterns(utf8::sanitize(p.native()), text)) {
            if (f.severity == patterns::Severity::Critical) w.pattern_critical = true;
            if (f.severity == patterns::Severity::High) w.pattern_high = true;
            if (w.patterns.size() < kMaxPatternFindingsPerRoot) w.patterns.push_back(std::move(f));
        }
    }
    return w;
}

}  // namespace

bool is_injection_candidate(std::string_view name) {
    if (name == ".clauderc" || name == "AGENTS.md" || name == "CLAUDE.md") return true;
    if (name.size() >= 5 && name.ends_with("rules")) return true;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view ext = name.substr(dot + 1);
    return std::find(kInjectionExtensions.begin(), kInjectionExtensions.end(), ext) != kInjectionExtensions.end();
}

std::vector<fs::path> collect_files(const fs::path& root, std::size_t max_depth) {
    std::vector<fs::path> out;
    std::error_code ec;
    const fs::file_status st = fs::status(root, ec);
    if (ec) return out;
    if (fs::is_regular_file(st)) {
        out.push_back(root);
        return out;
    }
    if (!fs::is_directory(st)) return out;
    walk_tree(root, {.max_depth = max_depth}, [&](const fs::directory_entry& e, fs::file_type type, std::size_t) {
        if (type == fs::file_type::regular) out.push_back(e.path());
    });
    return out;
}

std::vector<ScanReport> retain_risky(std::vector<ScanReport> reports) {
    std::erase_if(reports, [](const ScanReport& r) { return r.risk_level == RiskLevel::Clean; });
    return reports;
}

async::Task<SkillScanAutoResult> scan_roots(std::vector<SkillRoot> roots, async::Executor blocking) {
    SkillScanAutoResult result;
    result.roots_found = roots.size();
    RiskLevel overall = RiskLevel::Clean;
    for (SkillRoot& root : roots) {
        // Named before the co_await: see async::run_blocking.
        auto work = [p = root.fs_path] { return sk_root_work(p); };
        RootWork w = co_await async::run_blocking(blocking, std::move(work));

        SkillRootResult r;
        // One client per root, on the skill-scan settings; none skips the remote stage.
        const std::shared_ptr<ModelArmorClient> client = skill_scan_client();
        for (auto& p : w.injection_files) {
            ModelArmorReport rep = co_await scan_file_for_injection_with_client(std::move(p), client, blocking);
            if (!rep.clean) r.injection_reports.push_back(std::move(rep));
        }

        RiskLevel supply_max = RiskLevel::Clean;
        for (const auto& s : w.supply) supply_max = std::max(supply_max, s.risk_level);
        RiskLevel risk = supply_max;
        if (w.pattern_critical || supply_max == RiskLevel::Critical || !r.injection_reports.empty())
            risk = RiskLevel::Critical;
        else if (w.pattern_high)
            risk = RiskLevel::High;
        overall = std::max(overall, risk);

        r.agent = std::move(root.agent);
        r.kind = std::move(root.kind);
        r.path = std::move(root.path);
        r.owner = std::move(root.owner);
        r.files_scanned = w.supply.size();
        result.files_scanned += r.files_scanned;
        r.supply_findings = retain_risky(std::move(w.supply));
        r.pattern_findings = std::move(w.patterns);
        r.risk = std::string(json_name(risk));
        result.results.push_back(std::move(r));
    }
    result.overall_risk = std::string(json_name(overall));
    co_return result;
}

async::Task<SkillScanAutoResult> scan_all(async::Executor blocking) {
    auto work = [] { return enumerate(); };
    std::vector<SkillRoot> roots = co_await async::run_blocking(blocking, std::move(work));
    co_return co_await scan_roots(std::move(roots), std::move(blocking));
}

}  // namespace hv::scanner::skill_surface

namespace hv::json {

void Codec<scanner::skill_surface::SkillRootResult>::write(Writer& w, const scanner::skill_surface::SkillRootResult& r) {
    w.begin_object();
    w.key("agent");
    w.string(r.agent);
    w.key("kind");
    w.string(r.kind);
    w.key("path");
    w.string(r.path);
    w.key("owner");
    w.string(r.owner);
    w.key("files_scanned");
    w.u64(r.files_scanned);
    w.key("injection_reports");
    Codec<std::vector<scanner::ModelArmorReport>>::write(w, r.injection_reports);
    w.key("supply_findings");
    Codec<std::vector<scanner::ScanReport>>::write(w, r.supply_findings);
    w.key("pattern_findings");
    w.value(scanner::patterns::to_json(r.pattern_findings));
    w.key("risk");
    w.string(r.risk);
    w.end_object();
}

}  // namespace hv::json
