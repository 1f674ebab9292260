#include "api/routes/identity.hpp"

#include <array>

#include "api/routes/procfs.hpp"
#include "common/utf8.hpp"

namespace hv::api::identity {
namespace {

struct Provider {
    std::string_view type;
    std::string_view provider;
};

constexpr std::array<Provider, 12> kProviders = {{
    {"claude", "anthropic"},
    {"chatgpt", "openai"},
    {"codex", "openai"},
    {"gemini", "google"},
    {"copilot", "github"},
    {"cursor", "cursor"},
    {"deepseek", "deepseek"},
    {"devin", "cognition"},
    {"aider", "community"},
    {"cody", "sourcegraph"},
    {"tabnine", "tabnine"},
    {"windsurf", "codeium"},
}};

// Always-allowed service hosts: language-model APIs, package registries, code hosting, telemetry.
constexpr std::array<std::string_view, 23> kWhitelistedHosts = {
    "api.anthropic.com",
    "statsig.anthropic.com",
    "api.openai.com",
    "generativelanguage.googleapis.com",
    "cloudcode-pa.googleapis.com",
    "aiplatform.googleapis.com",
    "oauth2.googleapis.com",
    "accounts.google.com",
    "api.github.com",
    "api.githubcopilot.com",
    "copilot-proxy.githubusercontent.com",
    "registry.npmjs.org",
    "pypi.org",
    "files.pythonhosted.org",
    "crates.io",
    "static.crates.io",
    "rubygems.org",
    "github.com",
    "gitlab.com",
    "bitbucket.org",
    "raw.githubusercontent.com",
    "objects.githubusercontent.com",
    "sentry.io",
};

constexpr std::array<std::string_view, 4> kWhitelistedPrefixes = {"160.79.", "104.18.", "172.64.", "104.16."};

// Names of agents whose starting of another process is expected behaviour.
constexpr std::array<std::string_view, 8> kAgentExecMarkers = {"claude", "cursor", "copilot", "codex",
                                                               "windsurf", "devin", "aider", "cline"};

std::optional<std::string> lossy_link(uint32_t pid, std::string_view leaf) {
    auto t = procfs::read_link(procfs::pid_file(pid, leaf));
    if (!t) return std::nullopt;
    return utf8::sanitize(*t);
}

uint32_t sat_add(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

}  // namespace

std::string_view agent_provider(std::string_view agent_type) {
    const std::string lower = utf8::to_lower(agent_type);
    for (const auto& p : kProviders)
        if (p.type == lower) return p.provider;
    return "unknown";
}

std::optional<std::string> read_exe_path(uint32_t pid) { return lossy_link(pid, "exe"); }
std::optional<std::string> read_cwd(uint32_t pid) { return lossy_link(pid, "cwd"); }

std::optional<std::string> read_comm(uint32_t pid) {
    auto raw = procfs::read_file(procfs::pid_file(pid, "comm"));
    if (!raw) return std::nullopt;
    const std::string clean = utf8::sanitize(*raw);
    const std::string_view t = procfs::trim_unicode(clean);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<uint32_t> read_ppid(uint32_t pid) {
    auto raw = procfs::read_file(procfs::pid_file(pid, "status"));
    if (!raw) return std::nullopt;
    const std::string status = utf8::sanitize(*raw);
    std::string_view rest = status;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("PPid:")) return procfs::parse_u32(procfs::trim_unicode(line.substr(5)));
    }
    return std::nullopt;
}

std::vector<std::string> build_process_tree(uint32_t pid) {
    std::vector<std::string> names;
    uint32_t cur = pid;
    for (size_t step = 0; step < kMaxTreeDepth; ++step) {
        auto name = read_comm(cur);
        if (!name) break;
        names.push_back(std::move(*name));
        auto parent = read_ppid(cur);
        if (!parent || *parent == 0 || *parent == cur) break;
        cur = *parent;
    }
    return {names.rbegin(), names.rend()};
}

bool is_whitelisted_destination(std::string_view target) {
    const std::string_view host = target.substr(0, target.find(':'));
    if (host == "127.0.0.1" || host == "localhost" || host.starts_with("127.")) return true;
    for (auto h : kWhitelistedHosts) {
        if (host == h) return true;
        if (host.size() > h.size() && host.ends_with(h) && host[host.size() - h.size() - 1] == '.') return true;
    }
    if (host.size() >= 7)
        for (auto p : kWhitelistedPrefixes)
            if (host.starts_with(p)) return true;
    return false;
}

uint32_t calculate_risk_score(std::span<const ViolationFacts> violations, uint64_t pii_count, uint64_t secret_count,
                              bool dlp_block) {
    uint32_t score = 0;
    for (const auto& v : violations) {
        if (is_whitelisted_destination(v.target)) continue;
        if (v.activity_class == ViolationClass::CredentialAccess) {
            score = sat_add(score, 20);
            continue;
        }
        if (v.activity_class == ViolationClass::ProcessExec) {
            const std::string lower = utf8::to_lower(v.process);
            bool agent = false;
            for (auto m : kAgentExecMarkers)
                if (lower.find(m) != std::string::npos) agent = true;
            if (agent) continue;
        }
        score = sat_add(score, v.action_taken == "blocked" ? 15 : 10);
    }
    if (pii_count > 0) score = sat_add(score, dlp_block ? 30 : 10);
    if (secret_count > 0) score = sat_add(score, 25);
    return score > 100 ? 100 : score;
}

std::string tool_first_word(std::string_view tool_call) {
    if (auto w = procfs::first_word(tool_call)) return std::string(*w);
    return std::string(tool_call);
}

}  // namespace hv::api::identity
