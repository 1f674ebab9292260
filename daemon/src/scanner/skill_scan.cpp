#include "scanner/skill_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>
#include <system_error>
#include <utility>

#include "common/time.hpp"
#include "common/utf8.hpp"
#include "fscache/fscache.hpp"
#include "scanner/model_armor.hpp"
#include "scanner/patterns/patterns.hpp"
#include "scanner/safe_open.hpp"

namespace hv::scanner::skill_surface {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPatternTextCap = 16777216;
// In "pro" mode at most this many files wait for the remote stage before the walk goes on.
constexpr std::size_t kRemoteBatch = 16;

constexpr std::array<std::string_view, 13> kInjectionExtensions = {"md",  "js",  "ts",   "py",   "rs",   "sh",  "txt",
                                                                   "yml", "zsh", "json", "yaml", "toml", "bash"};

// An injection candidate whose report waits for the remote stage (or has a heuristic finding).
struct PendingInjection {
    std::string path;
    std::string scanned_at;
    std::optional<InjectionFinding> heuristic;
    std::optional<std::string> remote_text;  // what the remote stage may send, when it runs
};

// What the whole scan has spent so far, and why it stopped short, if it did.
struct Spend {
    ScanLimits limits;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::uint64_t bytes = 0;
    std::string_view exhausted;  // the reason, once the scan may read no more
    bool gone = false;           // nobody waits for the result any more

    // True while the scan may go on to the next file.
    bool go_on() {
        if (!exhausted.empty() || gone) return false;
        if (limits.stopped()) {
            gone = true;
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            exhausted = kTimeSpentReason;
            return false;
        }
        return true;
    }
    // True when `size` more bytes may be read (they are counted then).
    bool take(std::uint64_t size) {
        if (bytes + size > limits.max_bytes) {
            exhausted = kBytesSpentReason;
            return false;
        }
        bytes += size;
        return true;
    }
};

// One root: its walk between batches and what the passes found so far.
struct RootScan {
    explicit RootScan(Spend& sp) : spend(sp) {}
    Spend& spend;
    bool remote = false;  // the remote injection stage runs ("pro")
    std::optional<safe_open::TreeWalk> walk;
    bool too_many = false;
    safe_open::Incomplete incomplete = safe_open::Incomplete::None;
    std::uint64_t supply_count = 0;
    RiskLevel supply_max = RiskLevel::Clean;
    std::vector<ScanReport> supply_risky;
    std::vector<PendingInjection> pending;
    std::vector<patterns::PatternFinding> patterns;
    bool pattern_critical = false;
    bool pattern_high = false;
};

std::string_view sk_valid_or_empty(std::string_view s) { return utf8::is_valid(s) ? s : std::string_view(); }

// The first characters of a text (valid UTF-8) that the remote stage can send, whole characters.
std::string sk_remote_part(const std::string& text) {
    std::size_t cut = std::min(text.size(), kRemoteScanMaxChars * 4);
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

// One file, read once: the supply-chain report, the injection scan and the pattern rules, each
// as far as the file is one of theirs.
void sk_file(RootScan& s, std::string_view raw_path, std::string_view name, std::size_t depth, std::uint64_t size,
             const std::function<Result<std::string>()>& read) {
    const bool supply = supply_chain::is_eligible(raw_path, name);
    const bool injection = depth <= kInjectionDepth && is_injection_candidate(sk_valid_or_empty(name));
    const bool pattern = depth <= kPatternDepth;
    if (!supply && !injection && !pattern) return;
    std::string shown = utf8::sanitize(raw_path);
    if (size > kPatternTextCap) {
        // Not read: too large for every pass (the supply-chain scanner reports it low).
        if (supply) {
            ++s.supply_count;
            s.supply_max = std::max(s.supply_max, RiskLevel::Low);
            s.supply_risky.push_back(supply_chain::oversize_report(std::move(shown), size));
        }
        return;
    }
    if (!s.spend.take(size)) return;
    std::string scanned_at = injection ? time::format_offset(time::now()) : std::string();
    auto bytes = read();
    if (!bytes) return;
    if (supply) {
        ScanReport r = supply_chain::scan_bytes(shown, *bytes);
        ++s.supply_count;
        s.supply_max = std::max(s.supply_max, r.risk_level);
        if (r.risk_level != RiskLevel::Clean) s.supply_risky.push_back(std::move(r));
    }
    const std::string text = utf8::is_valid(*bytes) ? std::move(*bytes) : utf8::sanitize(*bytes);
    if (pattern) {
        for (auto& f : patterns::scan_file_patterns(shown, text)) {
            if (f.severity == patterns::Severity::Critical) s.pattern_critical = true;
            if (f.severity == patterns::Severity::High) s.pattern_high = true;
            if (s.patterns.size() < kMaxPatternFindingsPerRoot) s.patterns.push_back(std::move(f));
        }
    }
    if (injection) {
        PendingInjection p{std::move(shown), std::move(scanned_at), heuristic_scan(text), std::nullopt};
        if (s.remote) p.remote_text = sk_remote_part(text);
        if (p.heuristic || p.remote_text) s.pending.push_back(std::move(p));
    }
}

// Opens the root as enumerate() found it (a link only where it stays with the home's owner). A
// file root is scanned whole here; a directory root's walk is made ready.
void sk_open(RootScan& s, const SkillRoot& root) {
    auto fd = root.relative.empty()
                  ? safe_open::open_root(root.fs_path)
                  : safe_open::open_in_home(root.home, root.relative, safe_open::Want::Any);
    if (!fd) {
        if (safe_open::out_of_room(fd.error().os_code())) s.incomplete = safe_open::Incomplete::NoDescriptors;
        return;
    }
    if (!*fd) return;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return;
    const std::string raw = root.fs_path.native();
    if (S_ISREG(st.st_mode)) {
        const int file = fd->get();
        if (s.spend.go_on())
            sk_file(s, raw, root.fs_path.filename().native(), 0, static_cast<std::uint64_t>(st.st_size),
                    [file] { return fscache::read(file, kPatternTextCap); });
        return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    s.walk.emplace(
        std::move(*fd), raw, kMaxRootEntries,
        // The supply-chain side goes to any depth outside dependency and version-control trees.
        [](std::string_view dir, std::size_t depth) {
            return depth <= kPatternDepth || !supply_chain::excluded_dir(dir);
        },
        [](std::string_view path, std::string_view name, std::size_t depth) {
            return depth <= kPatternDepth || supply_chain::is_eligible(path, name);
        });
}

// Walks on until files wait for the remote stage or the walk ends; true at the end.
bool sk_run(RootScan& s) {
    if (!s.walk) return true;
    safe_open::TreeWalk& walk = *s.walk;
    while (s.spend.go_on()) {
        const safe_open::WalkedFile* f = walk.next();
        if (!f) break;
        sk_file(s, f->path, f->name, f->depth, static_cast<std::uint64_t>(f->seen.st_size),
                [&walk, f] { return walk.read(*f, kPatternTextCap); });
        if (s.remote && s.pending.size() >= kRemoteBatch) return false;
    }
    s.too_many = walk.too_many();
    s.incomplete = walk.incomplete();
    s.walk.reset();
    return true;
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
    auto opened = safe_open::open_root(root);
    if (!opened) return out;
    UniqueFd fd = std::move(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return out;
    if (S_ISREG(st.st_mode)) {
        out.push_back(root);
        return out;
    }
    if (!S_ISDIR(st.st_mode) || max_depth == 0) return out;
    safe_open::TreeWalk walk(
        std::move(fd), root.native(), SIZE_MAX,
        [max_depth](std::string_view, std::size_t depth) { return depth <= max_depth; },
        [](std::string_view, std::string_view, std::size_t) { return true; });
    while (const safe_open::WalkedFile* f = walk.next()) out.emplace_back(std::string(f->path));
    return out;
}

std::vector<ScanReport> retain_risky(std::vector<ScanReport> reports) {
    std::erase_if(reports, [](const ScanReport& r) { return r.risk_level == RiskLevel::Clean; });
    return reports;
}

async::Task<SkillScanAutoResult> scan_roots(std::vector<SkillRoot> roots, async::Executor blocking, ScanLimits limits) {
    SkillScanAutoResult result;
    result.roots_found = roots.size();
    RiskLevel overall = RiskLevel::Clean;
    auto spend = std::make_shared<Spend>();
    if (limits.max_time) spend->deadline = std::chrono::steady_clock::now() + *limits.max_time;
    spend->limits = std::move(limits);
    for (SkillRoot& root : roots) {
        SkillRootResult r;
        if (!spend->exhausted.empty()) {
            // Not walked: the scan's budget was spent on the roots before it.
            r.agent = std::move(root.agent);
            r.kind = std::move(root.kind);
            r.path = std::move(root.path);
            r.owner = std::move(root.owner);
            r.risk = std::string(json_name(RiskLevel::Clean));
            r.message = incomplete_message(r.path, spend->exhausted);
            result.results.push_back(std::move(r));
            continue;
        }
        // One client per root, on the skill-scan settings; none skips the remote stage.
        const std::shared_ptr<ModelArmorClient> client = skill_scan_client();
        auto scan = std::make_shared<RootScan>(*spend);
        scan->remote = client && client->config().mode == config::ModelArmorMode::Pro;
        // Named before the co_await: see async::run_blocking. `spend` outlives each step.
        auto open = [scan, spend, root] { sk_open(*scan, root); };
        co_await async::run_blocking(blocking, std::move(open));
        for (;;) {
            auto step = [scan, spend] { return sk_run(*scan); };
            const bool done = co_await async::run_blocking(blocking, std::move(step));
            std::vector<PendingInjection> pending = std::move(scan->pending);
            scan->pending.clear();
            for (auto& p : pending) {
                std::optional<InjectionFinding> remote;
                // The remote stage waits within the scan's budget too: past it, the heuristic alone.
                if (client && p.remote_text && spend->go_on()) remote = co_await client->scan_prompt(*p.remote_text);
                ModelArmorReport rep = injection_report(std::move(p.path), std::move(p.scanned_at), std::move(remote),
                                                        std::move(p.heuristic));
                if (!rep.clean) r.injection_reports.push_back(std::move(rep));
            }
            if (done) break;
        }
        // Nobody waits for the result: stop here (what was found is dropped with it).
        if (spend->gone) co_return result;

        const RiskLevel supply_max = scan->supply_max;
        RiskLevel risk = supply_max;
        if (scan->pattern_critical || supply_max == RiskLevel::Critical || !r.injection_reports.empty())
            risk = RiskLevel::Critical;
        else if (scan->pattern_high)
            risk = RiskLevel::High;
        overall = std::max(overall, risk);

        if (scan->too_many)
            r.message = too_many_files_message(root.path, kMaxRootEntries);
        else if (!spend->exhausted.empty())
            r.message = incomplete_message(root.path, spend->exhausted);
        else if (scan->incomplete != safe_open::Incomplete::None)
            r.message = incomplete_message(root.path, safe_open::incomplete_reason(scan->incomplete));
        r.agent = std::move(root.agent);
        r.kind = std::move(root.kind);
        r.path = std::move(root.path);
        r.owner = std::move(root.owner);
        r.files_scanned = scan->supply_count;
        result.files_scanned += r.files_scanned;
        r.supply_findings = std::move(scan->supply_risky);
        r.pattern_findings = std::move(scan->patterns);
        r.risk = std::string(json_name(risk));
        result.results.push_back(std::move(r));
    }
    result.overall_risk = std::string(json_name(overall));
    co_return result;
}

async::Task<SkillScanAutoResult> scan_all(async::Executor blocking, ScanLimits limits) {
    auto work = [] { return enumerate(); };
    std::vector<SkillRoot> roots = co_await async::run_blocking(blocking, std::move(work));
    co_return co_await scan_roots(std::move(roots), std::move(blocking), std::move(limits));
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
    if (r.message) {
        w.key("message");
        w.string(*r.message);
    }
    w.end_object();
}

}  // namespace hv::json
