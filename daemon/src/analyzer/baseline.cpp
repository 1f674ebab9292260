#include "analyzer/baseline.hpp"

#include <vector>

#include "common/utf8.hpp"

namespace hv::analyzer {

namespace baseline {
namespace {

constexpr std::string_view kNewDirectory = "File access in directory not seen in baseline";
constexpr std::string_view kNewChild = "Spawned process not seen in baseline";
constexpr std::string_view kNewDestination = "Network connection to destination not seen in baseline";

constexpr std::array<std::string_view, 13> kWatchedDirs = {
    ".ssh", ".aws", ".gnupg", ".config", "keychain", "/etc", "/proc", "/sys", "/root", "passwords", "credentials",
    "secrets", "tokens",
};
constexpr std::array<std::string_view, 6> kSensitiveDirs = {".ssh",     ".aws/credentials", "/etc/shadow",
                                                            "/etc/passwd", "keychain",        "/root"};
constexpr std::array<std::string_view, 18> kWatchedPrograms = {
    "bash", "sh", "zsh", "fish", "nc", "ncat", "socat", "curl", "wget", "python", "perl", "ruby", "node", "openssl",
    "ssh", "scp", "sftp", "rsync",
};
constexpr std::array<std::string_view, 9> kSuspiciousDests = {
    "ngrok", "burpcollaborator", "oastify", "interactsh", "requestbin", "webhook.site", "pipedream", "0.0.0.0",
    "127.0.0.1",
};

template <size_t N>
bool contains_any(std::string_view lower, const std::array<std::string_view, N>& markers) {
    for (auto m : markers)
        if (lower.find(m) != std::string_view::npos) return true;
    return false;
}

enum class Learnt { Dir, Child, Destination, Nothing };

Learnt learnt_as(EventKind kind) {
    switch (kind) {
        case EventKind::FileOpen:
        case EventKind::FileCreate:
        case EventKind::FileWrite: return Learnt::Dir;
        case EventKind::ProcessExec: return Learnt::Child;
        case EventKind::NetworkConnect:
        case EventKind::NetworkSend: return Learnt::Destination;
        default: return Learnt::Nothing;
    }
}

std::optional<AnomalyFinding> finding_for(const AgentBaseline& b, const SecurityEvent& e) {
    switch (learnt_as(e.kind)) {
        case Learnt::Dir: {
            auto dir = parent_dir(e.target);
            if (!dir || b.known_dirs.contains(*dir)) return std::nullopt;
            const std::string lower = utf8::to_lower(*dir);
            if (!contains_any(lower, kWatchedDirs)) return std::nullopt;
            const uint8_t score = contains_any(lower, kSensitiveDirs) ? 50 : 25;
            return AnomalyFinding{AnomalyKind::NewDirectory, std::string(kNewDirectory), score, "dir=" + *dir};
        }
        case Learnt::Child: {
            const std::string child = basename(e.target);
            if (b.known_children.contains(child)) return std::nullopt;
            const std::string lower = utf8::to_lower(child);
            bool watched = false;
            for (auto p : kWatchedPrograms)
                if (lower.starts_with(p)) watched = true;
            if (!watched) return std::nullopt;
            return AnomalyFinding{AnomalyKind::NewChildProcess, std::string(kNewChild), 40, "process=" + child};
        }
        case Learnt::Destination: {
            const std::string dest = normalize_dest(e.target);
            if (dest.empty() || b.known_destinations.contains(dest)) return std::nullopt;
            const uint8_t score = contains_any(utf8::to_lower(dest), kSuspiciousDests) ? 55 : 30;
            return AnomalyFinding{AnomalyKind::NewNetworkDestination, std::string(kNewDestination), score,
                                  "dest=" + dest};
        }
        case Learnt::Nothing: break;
    }
    return std::nullopt;
}

}  // namespace

std::string normalize_dest(std::string_view dest) {
    const size_t colon = dest.rfind(':');
    return std::string(colon == std::string_view::npos ? dest : dest.substr(0, colon));
}

std::string basename(std::string_view path) {
    // The last component that is neither empty nor "." (a trailing '/' or "/." is ignored).
    std::string_view last;
    bool have = false;
    std::string_view rest = path;
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (!part.empty() && part != ".") {
            last = part;
            have = true;
        }
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (!have || last == "..") return utf8::sanitize(path);
    return utf8::sanitize(last);
}

std::optional<std::string> parent_dir(std::string_view path) {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.empty() || p == "/") return std::nullopt;
    const size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return std::string();
    std::string_view parent = p.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) return std::string("/");
    return utf8::sanitize(parent);
}

}  // namespace baseline

void AgentBaseline::learn(const SecurityEvent& event, time::Timestamp now) {
    updated_at = now;
    switch (baseline::learnt_as(event.kind)) {
        case baseline::Learnt::Dir:
            if (auto dir = baseline::parent_dir(event.target)) known_dirs.insert(std::move(*dir));
            break;
        case baseline::Learnt::Child: known_children.insert(baseline::basename(event.target)); break;
        case baseline::Learnt::Destination: known_destinations.insert(baseline::normalize_dest(event.target)); break;
        case baseline::Learnt::Nothing: break;
    }
}

AgentProfileSummary AgentBaseline::summary() const {
    return AgentProfileSummary{agent_name,         session_count(), known_dirs.size(), known_destinations.size(),
                               known_children.size(), is_mature(),   created_at,        updated_at};
}

BaselineEngine::BaselineEngine(Clock clock) : clock_(clock ? std::move(clock) : Clock(&time::now)) {}

std::optional<AnomalyReport> BaselineEngine::process(const SecurityEvent& event, std::string_view session_id) {
    const time::Timestamp now = clock_();
    std::lock_guard lk(mu_);
    auto it = baselines_.find(event.process);
    if (it == baselines_.end()) {
        AgentBaseline b;
        b.agent_name = event.process;
        b.created_at = now;
        b.updated_at = now;
        it = baselines_.emplace(event.process, std::move(b)).first;
    }
    AgentBaseline& b = it->second;
    if (session_id != baseline::kUnknownSession && !b.sessions.contains(session_id))
        b.sessions.emplace(session_id);
    if (!b.is_mature()) {
        b.learn(event, now);
        return std::nullopt;
    }
    AnomalyReport report;
    report.agent_name = event.process;
    report.session_id = std::string(session_id);
    if (auto f = baseline::finding_for(b, event)) {
        report.total_score = f->score;
        report.findings.push_back(std::move(*f));
    }
    report.is_medium = report.total_score >= baseline::kReportScore;
    report.is_high = false;
    report.generated_at = now;
    b.learn(event, now);
    if (report.total_score < baseline::kReportScore) return std::nullopt;
    return report;
}

void BaselineEngine::release_session(std::string_view session_id) {
    std::lock_guard lk(mu_);
    for (auto& [name, b] : baselines_) {
        auto it = b.sessions.find(session_id);
        if (it == b.sessions.end()) continue;
        b.sessions.erase(it);
        ++b.ended_sessions;
    }
}

std::vector<AgentProfileSummary> BaselineEngine::profiles() const {
    std::lock_guard lk(mu_);
    std::vector<AgentProfileSummary> out;
    out.reserve(baselines_.size());
    for (const auto& [name, b] : baselines_) out.push_back(b.summary());
    return out;
}

std::optional<AgentProfileSummary> BaselineEngine::get_profile(std::string_view agent_name) const {
    std::lock_guard lk(mu_);
    auto it = baselines_.find(agent_name);
    if (it == baselines_.end()) return std::nullopt;
    return it->second.summary();
}

}  // namespace hv::analyzer
