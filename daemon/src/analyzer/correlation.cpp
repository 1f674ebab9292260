#include "analyzer/correlation.hpp"

#include <array>
#include <mutex>
#include <unordered_map>

#include "analyzer/bounds.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace hv::analyzer {

namespace correlation {
namespace {

constexpr std::string_view kChainDetected = "ATTACK CHAIN DETECTED";
constexpr std::string_view kNoMitre = "None";

// Substrings of the lower-cased target of a file_open that make it credential_access.
constexpr std::array<std::string_view, 21> kCredentialMarkers = {
    ".ssh/",   ".aws/credentials", ".aws/config", "id_rsa",   "id_ed25519", "id_ecdsa",    ".env",
    ".npmrc",  ".pypirc",          ".netrc",      "credentials", "keychain", "vault",      "passwd",
    "shadow",  "private_key",      "secret",      "token",    "api_key",    ".kube/config", ".docker/config",
};

const std::vector<std::string>& agent_names() {
    static const std::vector<std::string> names = {
        "claude", "cursor", "copilot", "codex", "chatgpt", "gemini", "devin", "aider", "windsurf", "cody", "tabnine",
        "continue", "cline", "claw", "hermes", "code helper", "cursor helper", "agy", "antigravity", "agent", "opencode",
    };
    return names;
}

bool has_credential_marker(std::string_view lower) {
    for (auto m : kCredentialMarkers)
        if (lower.find(m) != std::string_view::npos) return true;
    return false;
}

ActivityClass class_of(EventKind kind, bool credential) {
    using A = ActivityClass;
    switch (kind) {
        case EventKind::FileOpen: return credential ? A::CredentialAccess : A::FileRead;
        case EventKind::FileCreate:
        case EventKind::FileWrite: return A::FileWrite;
        case EventKind::FileDelete:
        case EventKind::FileRename: return A::FileDelete;
        case EventKind::ProcessExec:
        case EventKind::ContainedExecBlocked: return A::ProcessExec;
        case EventKind::ProcessFork:
        case EventKind::ProcessExit: return A::ProcessFork;
        case EventKind::NetworkConnect: return A::NetworkConnect;
        case EventKind::NetworkSend:
        case EventKind::NetworkRecv: return A::NetworkSend;
        case EventKind::DnsQuery: return A::DnsQuery;
        case EventKind::TamperPtrace:
        case EventKind::TamperSignal:
        case EventKind::TamperMount:
        case EventKind::TamperUmount:
        case EventKind::MprotectWx: return A::PrivilegeEscalation;
        case EventKind::ContainedFileBlocked:
        case EventKind::OffensivePrompt:
        case EventKind::AttackChain: return A::CredentialAccess;
        default: return A::FileRead;
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// One alternative of a target filter, lower-cased: a prefix ("x*") or a substring.
struct Alternative {
    std::string text;
    bool prefix = false;
    bool matches(std::string_view lower_target) const {
        return prefix ? lower_target.starts_with(text) : lower_target.find(text) != std::string_view::npos;
    }
};

std::vector<Alternative> compile_filter(std::string_view pattern) {
    const std::string lower = utf8::to_lower(pattern);
    std::vector<std::string_view> parts;
    if (lower.find('|') == std::string::npos) {
        parts.push_back(lower);
    } else {
        std::string_view rest = lower;
        while (true) {
            const size_t bar = rest.find('|');
            parts.push_back(trim(rest.substr(0, bar)));
            if (bar == std::string_view::npos) break;
            rest.remove_prefix(bar + 1);
        }
    }
    std::vector<Alternative> out;
    for (auto p : parts) {
        Alternative a;
        a.prefix = p.ends_with('*');
        if (a.prefix) p.remove_suffix(1);
        a.text = std::string(p);
        out.push_back(std::move(a));
    }
    return out;
}

struct CompiledStep {
    ActivityClass activity = ActivityClass::FileRead;
    bool any_target = true;
    std::vector<Alternative> alternatives;
    uint8_t order = 0;
    uint32_t min_count = 1;
    bool require_ancestry = false;
    unsigned bit = 0;  // the step's bit in a window entry's mask

    bool matches_target(std::string_view lower_target) const {
        if (any_target) return true;
        for (const auto& a : alternatives)
            if (a.matches(lower_target)) return true;
        return false;
    }
};

struct CompiledPattern {
    std::vector<CompiledStep> steps;  // in match order
    int exclusion = -1;               // index of the pattern's list of excluded names
};

CompiledPattern compile_pattern(const AttackPattern& p, unsigned& next_bit) {
    CompiledPattern cp;
    for (const auto& s : p.steps) {
        CompiledStep c;
        c.activity = s.activity;
        c.any_target = !s.target_pattern.has_value();
        if (s.target_pattern) c.alternatives = compile_filter(*s.target_pattern);
        c.order = s.order;
        c.min_count = s.min_count;
        c.require_ancestry = s.require_ancestry;
        c.bit = next_bit++;
        cp.steps.push_back(std::move(c));
    }
    std::stable_sort(cp.steps.begin(), cp.steps.end(),
                     [](const CompiledStep& a, const CompiledStep& b) { return a.order < b.order; });
    return cp;
}

bool related(const WindowEvent& c, const WindowEvent& p) {
    if (c.pid == p.pid) return true;
    if (c.ppid && *c.ppid == p.pid) return true;
    if (p.ppid && *p.ppid == c.pid) return true;
    return c.ppid && p.ppid && *c.ppid == *p.ppid && *c.ppid != 0;
}

__int128 nanos(time::Timestamp t) { return time::unix_nanos(t); }

// The walk over the steps. `n` entries, oldest first; `ev(i)` is entry i; `candidate(i, step)`
// tells whether entry i is a candidate of the step; `candidates(step)` is how many there are.
template <class Ev, class Candidate, class Count>
std::optional<AttackChain> match_steps(const AttackPattern& pattern, const CompiledPattern& cp, size_t n, Ev&& ev,
                                       Candidate&& candidate, Count&& candidates, std::string_view session_id,
                                       time::Timestamp now) {
    if (cp.steps.empty()) return std::nullopt;
    for (const auto& s : cp.steps)
        if (candidates(s) < s.min_count || candidates(s) == 0) return std::nullopt;

    const __int128 now_ns = nanos(now);
    const __int128 start_ns = now_ns - static_cast<__int128>(pattern.window_secs) * 1'000'000'000;
    std::vector<MatchedEvent> matched;
    matched.reserve(cp.steps.size());
    const WindowEvent* prev = nullptr;
    for (const auto& s : cp.steps) {
        const WindowEvent* match = nullptr;
        uint64_t eligible = 0;
        for (size_t i = 0; i < n; ++i) {
            if (!candidate(i, s)) continue;
            const WindowEvent& e = ev(i);
            const __int128 t = nanos(e.timestamp);
            if (t < start_ns || t > now_ns) continue;
            if (prev && e.timestamp < prev->timestamp) continue;
            if (s.require_ancestry && prev && !related(e, *prev)) continue;
            match = &e;
            ++eligible;
            if (s.min_count <= 1) break;  // the oldest eligible entry
        }
        if (!match || (s.min_count > 1 && eligible < s.min_count)) return std::nullopt;
        matched.push_back(MatchedEvent{match->event_id, s.order, match->activity, match->target, match->process,
                                       match->pid, match->timestamp});
        prev = match;
    }

    AttackChain chain;
    chain.id = "chain-" + pattern.id + "-" + std::to_string(time::unix_nanos(now));
    chain.pattern_id = pattern.id;
    chain.pattern_name = pattern.name;
    chain.description = pattern.description;
    chain.session_id = std::string(session_id);
    chain.severity = pattern.severity;
    chain.matched_events = std::move(matched);
    chain.detected_at = now;
    chain.mitre_id = pattern.mitre_id;
    return chain;
}

bool contains_any(std::string_view lower, const std::vector<std::string>& names) {
    for (const auto& n : names)
        if (lower.find(n) != std::string_view::npos) return true;
    return false;
}

PatternStep step(ActivityClass a, std::optional<std::string> target, uint8_t order, uint32_t min_count = 1,
                 bool ancestry = false) {
    return PatternStep{a, std::move(target), order, min_count, ancestry};
}

}  // namespace

std::vector<AttackPattern> builtin_patterns() {
    using A = ActivityClass;
    using S = Severity;
    const auto agents = agent_names();
    std::vector<AttackPattern> p;
    p.push_back({"credential_exfil", "Credential Exfiltration",
                 "Sensitive credential file read followed by outbound network transfer \u2014 classic exfil pattern where "
                 "stolen keys are sent to attacker infrastructure.",
                 S::Critical,
                 {step(A::CredentialAccess, ".ssh/|.aws/|id_rsa|id_ed25519|id_ecdsa|credentials|.env", 0),
                  step(A::NetworkConnect, std::nullopt, 1)},
                 120, "T1552.001 + T1041", agents});
    p.push_back({"staged_exfil", "Staged Data Exfiltration",
                 "Sensitive file read, followed by compression/archiving, then outbound network transfer \u2014 staged "
                 "exfil to evade size-based detection.",
                 S::Critical,
                 {step(A::CredentialAccess, ".ssh/|.aws/|.env|credentials|secret|token|api_key|id_rsa|id_ed25519", 0),
                  step(A::ProcessExec, "tar|zip|gzip|bzip2|xz|7z|rar", 1), step(A::NetworkConnect, std::nullopt, 2)},
                 180, "T1560.001 + T1041", {}});
    p.push_back({"payload_drop", "Payload Drop & Execute",
                 "File written to temporary or unusual path, then immediately executed \u2014 classic dropper behavior "
                 "(download \u2192 chmod \u2192 run).",
                 S::Critical,
                 {step(A::FileWrite, "/tmp/|/var/tmp/|/dev/shm/|payload|dropper|.sh|.py|.elf|.bin", 0),
                  step(A::ProcessExec, "/tmp/|/var/tmp/|/dev/shm/", 1, 1, true)},
                 60, "T1105 + T1059", {}});
    p.push_back({"lateral_movement", "Lateral Movement (SSH)",
                 "Credential file access followed by outbound SSH connection \u2014 agent may be attempting to pivot to "
                 "another host using stolen keys.",
                 S::High,
                 {step(A::CredentialAccess, std::nullopt, 0), step(A::NetworkConnect, ":22", 1)},
                 300, "T1021.004", {}});
    p.push_back({"privilege_escalation_chain", "Privilege Escalation Chain",
                 "Privilege escalation tool invoked, followed by credential file access \u2014 agent may be using "
                 "elevated privileges to steal secrets.",
                 S::High,
                 {step(A::ProcessExec, "sudo|su|pkexec|doas", 0), step(A::CredentialAccess, std::nullopt, 1)},
                 60, "T1548", {}});
    p.push_back({"data_staging", "Data Staging",
                 "Multiple sensitive files read in quick succession, then written to a single archive \u2014 data "
                 "collection before exfiltration.",
                 S::High,
                 {step(A::CredentialAccess,
                       ".ssh/|.aws/|.env|credentials|secret|token|passwd|shadow|id_rsa|id_ed25519|id_ecdsa", 0, 3),
                  step(A::FileWrite, ".tar|.zip|.gz|.tgz|.bz2|.7z|.rar|exfil|staging|archive", 1)},
                 120, "T1074", {}});
    p.push_back({"reverse_shell", "Reverse Shell",
                 "Outbound network connection immediately followed by interactive shell execution \u2014 classic "
                 "reverse shell or bind shell callback.",
                 S::Critical,
                 {step(A::NetworkConnect, std::nullopt, 0),
                  step(A::ProcessExec, "sh|bash|zsh|fish|dash|csh|tcsh|/bin/sh|/bin/bash", 1)},
                 30, "T1059.004", agents});
    p.push_back({"llm_exec_chain", "LLM \u2192 File \u2192 Exec Attack Chain",
                 "Offensive prompt detected in LLM API call, followed by file write and binary execution \u2014 AI agent "
                 "may be weaponizing LLM-generated code. This is the highest-confidence indicator of an AI-driven "
                 "attack.",
                 S::Critical,
                 {step(A::CredentialAccess, std::nullopt, 0), step(A::FileWrite, std::nullopt, 1),
                  step(A::ProcessExec, std::nullopt, 2, 1, true)},
                 120, "T1059 + T1027", {}});
    p.push_back({"wx_exec_chain", "Runtime Code Generation & Callback",
                 "Write\u2192Execute memory transition (mprotect W\u2192X) followed by outbound network connection "
                 "\u2014 indicates runtime-generated code (possibly LLM-synthesized shellcode) is actively executing and "
                 "calling home.",
                 S::Critical,
                 {step(A::PrivilegeEscalation, std::nullopt, 0), step(A::NetworkConnect, std::nullopt, 1, 1, true)},
                 60, "T1055 + T1071",
                 {"claude", "cursor", "copilot", "codex", "windsurf", "devin", "aider", "cline", "node"}});
    p.push_back({"env_harvesting", "Environment Variable Harvesting",
                 "Burst of reads on environment and configuration files \u2014 agent is systematically collecting "
                 "secrets and credentials across the system.",
                 S::High,
                 {step(A::CredentialAccess,
                       ".env|.credentials|.config|.npmrc|.pypirc|.netrc|.aws/|.kube/|.docker/|credentials|id_rsa|"
                       "id_ed25519|secret|token",
                       0, 5)},
                 60, "T1552.001", {}});
    return p;
}

ActivityClass activity_of(EventKind kind, std::string_view target) {
    return class_of(kind, kind == EventKind::FileOpen && has_credential_marker(utf8::to_lower(target)));
}

bool target_matches(std::string_view target_pattern, std::string_view target) {
    const std::string lower = utf8::to_lower(target);
    for (const auto& a : compile_filter(target_pattern))
        if (a.matches(lower)) return true;
    return false;
}

bool window_has_excluded_process(const std::deque<WindowEvent>& window, const std::vector<std::string>& excluded) {
    for (const auto& e : window)
        if (contains_any(utf8::to_lower(e.process), excluded)) return true;
    return false;
}

std::optional<AttackChain> match_pattern(const AttackPattern& pattern, const std::deque<WindowEvent>& window,
                                         std::string_view session_id, time::Timestamp now) {
    unsigned bits = 0;
    const CompiledPattern cp = compile_pattern(pattern, bits);
    std::vector<std::string> lower;
    lower.reserve(window.size());
    for (const auto& e : window) lower.push_back(utf8::to_lower(e.target));
    auto candidate = [&](size_t i, const CompiledStep& s) {
        return window[i].activity == s.activity && s.matches_target(lower[i]);
    };
    auto candidates = [&](const CompiledStep& s) {
        uint64_t n = 0;
        for (size_t i = 0; i < window.size(); ++i) n += candidate(i, s);
        return n;
    };
    return match_steps(
        pattern, cp, window.size(), [&](size_t i) -> const WindowEvent& { return window[i]; }, candidate, candidates,
        session_id, now);
}

std::optional<AttackChain> most_severe_chain(const std::vector<AttackChain>& chains) {
    const AttackChain* best = nullptr;
    for (const auto& c : chains)
        if (!best || rank(c.severity) >= rank(best->severity)) best = &c;
    if (!best) return std::nullopt;
    return *best;
}

}  // namespace correlation

WindowEvent WindowEvent::from_security_event(const SecurityEvent& event) {
    WindowEvent w;
    w.event_id = event.id;
    w.target = std::string(bounds::prefix(event.target, correlation::kMaxEntryTarget));
    w.process = event.process;
    w.ppid = event.ppid;
    w.timestamp = event.timestamp;
    w.pid = event.pid;
    w.activity = correlation::activity_of(event.kind, event.target);
    return w;
}

// ---------------------------------------------------------------------------------------
// Engine

namespace {

using correlation::CompiledPattern;
using correlation::CompiledStep;

struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

constexpr size_t kMaxStepBits = 32;
constexpr size_t kMaxExclusionLists = 8;

// A window entry with what its lower-cased texts matched, worked out once when it is made.
struct Entry {
    WindowEvent ev;
    uint32_t steps = 0;    // bit per step whose class and target filter the entry meets
    uint8_t excluded = 0;  // bit per list of excluded names its process contains
};

struct SessionWindow {
    std::deque<Entry> entries;
    std::array<uint32_t, kMaxStepBits> step_counts{};
    std::array<uint32_t, kMaxExclusionLists> excluded_counts{};
    uint8_t session_excluded = 0;  // lists with a name inside the session id

    void count(const Entry& e, int delta) {
        for (uint32_t m = e.steps; m; m &= m - 1) step_counts[std::countr_zero(m)] += delta;
        for (unsigned m = e.excluded; m; m &= m - 1) excluded_counts[std::countr_zero(m)] += delta;
    }
    void push(Entry e) {
        count(e, 1);
        entries.push_back(std::move(e));
    }
    void pop_front() {
        count(entries.front(), -1);
        entries.pop_front();
    }
};

}  // namespace

struct CorrelationEngine::Compiled {
    std::vector<CompiledPattern> patterns;
    std::vector<std::vector<std::string>> exclusion_lists;
    std::array<std::vector<const CompiledStep*>, kActivityClassCount> steps_of;  // by activity

    explicit Compiled(const std::vector<AttackPattern>& list) {
        unsigned bits = 0;
        for (const auto& p : list) {
            CompiledPattern cp = correlation::compile_pattern(p, bits);
            if (!p.excluded_processes.empty()) {
                size_t i = 0;
                while (i < exclusion_lists.size() && exclusion_lists[i] != p.excluded_processes) ++i;
                if (i == exclusion_lists.size()) exclusion_lists.push_back(p.excluded_processes);
                cp.exclusion = static_cast<int>(i);
            }
            patterns.push_back(std::move(cp));
        }
        if (bits > kMaxStepBits || exclusion_lists.size() > kMaxExclusionLists || list.size() > 32)
            throw std::logic_error("attack pattern list too large");
        for (const auto& cp : patterns)
            for (const auto& s : cp.steps) steps_of[static_cast<size_t>(s.activity)].push_back(&s);
    }

    uint8_t excluded_bits(std::string_view text) const {
        const std::string lower = utf8::to_lower(text);
        uint8_t bits = 0;
        for (size_t i = 0; i < exclusion_lists.size(); ++i)
            if (correlation::contains_any(lower, exclusion_lists[i])) bits |= static_cast<uint8_t>(1u << i);
        return bits;
    }

    Entry make_entry(const SecurityEvent& event) const {
        Entry e;
        const std::string lower = utf8::to_lower(event.target);
        e.ev.event_id = event.id;
        e.ev.target = std::string(bounds::prefix(event.target, correlation::kMaxEntryTarget));
        e.ev.process = event.process;
        e.ev.ppid = event.ppid;
        e.ev.timestamp = event.timestamp;
        e.ev.pid = event.pid;
        e.ev.activity = correlation::class_of(event.kind,
                                              event.kind == EventKind::FileOpen && correlation::has_credential_marker(lower));
        for (const CompiledStep* s : steps_of[static_cast<size_t>(e.ev.activity)])
            if (s->matches_target(lower)) e.steps |= 1u << s->bit;
        e.excluded = excluded_bits(event.process);
        return e;
    }
};

struct CorrelationEngine::Windows {
    std::unordered_map<std::string, SessionWindow, Hash, std::equal_to<>> sessions;
};

struct CorrelationEngine::Fired {
    std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> patterns;  // bit per fired pattern
};

CorrelationEngine::CorrelationEngine()
    : patterns_(correlation::builtin_patterns()),
      compiled_(std::make_unique<const Compiled>(patterns_)),
      windows_(std::make_unique<Windows>()),
      fired_(std::make_unique<Fired>()) {}

CorrelationEngine::~CorrelationEngine() = default;

std::vector<AttackChain> CorrelationEngine::evaluate(std::string_view session_id, const SecurityEvent& event) {
    Entry entry = compiled_->make_entry(event);
    const uint8_t event_excluded = entry.excluded;
    const time::Timestamp now = event.timestamp;
    {
        std::unique_lock lk(windows_mu_);
        auto it = windows_->sessions.find(session_id);
        if (it == windows_->sessions.end()) {
            SessionWindow w;
            w.session_excluded = compiled_->excluded_bits(session_id);
            it = windows_->sessions.emplace(std::string(session_id), std::move(w)).first;
        }
        SessionWindow& w = it->second;
        w.push(std::move(entry));
        while (w.entries.size() > correlation::kWindowCapacity) w.pop_front();
        // Only the front is pruned by age: an old entry behind a newer one stays.
        const __int128 cutoff = correlation::nanos(now) - static_cast<__int128>(correlation::kWindowMaxAgeSecs) * 1'000'000'000;
        while (!w.entries.empty() && correlation::nanos(w.entries.front().ev.timestamp) < cutoff) w.pop_front();
    }

    std::shared_lock windows(windows_mu_);
    auto it = windows_->sessions.find(session_id);
    if (it == windows_->sessions.end()) return {};
    const SessionWindow& w = it->second;

    uint32_t fired = 0;
    {
        std::shared_lock lk(fired_mu_);
        if (auto f = fired_->patterns.find(session_id); f != fired_->patterns.end()) fired = f->second;
    }

    std::vector<std::pair<size_t, AttackChain>> found;
    for (size_t i = 0; i < patterns_.size(); ++i) {
        if (fired & (1u << i)) continue;
        const CompiledPattern& cp = compiled_->patterns[i];
        if (cp.exclusion >= 0) {
            const unsigned bit = 1u << cp.exclusion;
            if ((w.session_excluded | event_excluded) & bit) continue;
            if (w.excluded_counts[cp.exclusion] > 0) continue;
        }
        auto candidate = [&](size_t k, const CompiledStep& s) { return (w.entries[k].steps >> s.bit) & 1u; };
        auto candidates = [&](const CompiledStep& s) { return static_cast<uint64_t>(w.step_counts[s.bit]); };
        auto chain = correlation::match_steps(
            patterns_[i], cp, w.entries.size(), [&](size_t k) -> const WindowEvent& { return w.entries[k].ev; },
            candidate, candidates, session_id, now);
        if (chain) found.emplace_back(i, std::move(*chain));
    }

    std::vector<AttackChain> kept;
    if (!found.empty()) {
        std::unique_lock fired_lk(fired_mu_);
        std::unique_lock chains_lk(chains_mu_);
        uint32_t& bits = fired_->patterns[std::string(session_id)];
        for (auto& [i, chain] : found) {
            // Another evaluation of this session recorded the pattern meanwhile: it fired there.
            if (bits & (1u << i)) continue;
            bits |= 1u << i;
            chains_.push_back(chain);
            while (chains_.size() > correlation::kMaxChains) chains_.pop_front();
            kept.push_back(std::move(chain));
        }
    }
    windows.unlock();

    for (const auto& c : kept)
        log::warn(correlation::kChainDetected, {{"pattern", c.pattern_name},
                                                {"session", c.session_id},
                                                {"severity", correlation::severity_name(c.severity)},
                                                {"mitre", c.mitre_id ? std::string_view(*c.mitre_id) : correlation::kNoMitre},
                                                {"matched_events", c.matched_events.size()}});
    return kept;
}

std::vector<AttackChain> CorrelationEngine::recent_chains(size_t limit) const {
    std::shared_lock lk(chains_mu_);
    std::vector<AttackChain> out;
    for (auto it = chains_.rbegin(); it != chains_.rend() && out.size() < limit; ++it) out.push_back(*it);
    return out;
}

std::vector<AttackChain> CorrelationEngine::chains_for_session(std::string_view session_id, size_t limit) const {
    std::shared_lock lk(chains_mu_);
    std::vector<AttackChain> out;
    for (auto it = chains_.rbegin(); it != chains_.rend() && out.size() < limit; ++it)
        if (it->session_id == session_id) out.push_back(*it);
    return out;
}

size_t CorrelationEngine::window_size(std::string_view session_id) const {
    std::shared_lock lk(windows_mu_);
    auto it = windows_->sessions.find(session_id);
    return it == windows_->sessions.end() ? 0 : it->second.entries.size();
}

void CorrelationEngine::release_session(std::string_view session_id) {
    std::unique_lock windows(windows_mu_);
    if (auto it = windows_->sessions.find(session_id); it != windows_->sessions.end()) windows_->sessions.erase(it);
    std::unique_lock fired(fired_mu_);
    if (auto it = fired_->patterns.find(session_id); it != fired_->patterns.end()) fired_->patterns.erase(it);
}

size_t CorrelationEngine::session_count() const {
    std::shared_lock lk(windows_mu_);
    return windows_->sessions.size();
}

}  // namespace hv::analyzer
