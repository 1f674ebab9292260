#include "analyzer/tool_call.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "analyzer/provenance_graph.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "identity/rules.hpp"

namespace hv::analyzer {

namespace {

constexpr std::string_view kToolNoObject = "no JSON object found in model output";
constexpr std::string_view kToolBadJson = "tool call is not valid JSON: ";
constexpr std::string_view kToolNoName = "tool call missing name/tool field";
constexpr std::string_view kToolUnknown = "unknown tool: ";
constexpr std::string_view kRuleRefusedLog = "edge brain L0 rule refused";

constexpr std::string_view kWhitespace = " \t\n\r\f\v";

std::string_view tc_trim(std::string_view s) {
    const auto b = s.find_first_not_of(kWhitespace);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(kWhitespace);
    return s.substr(b, e - b + 1);
}

std::string tc_ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return out;
}

// The first balanced JSON object of `text`, braces inside string literals not counted.
std::optional<std::string_view> first_object(std::string_view text) {
    const auto start = text.find('{');
    if (start == std::string_view::npos) return std::nullopt;
    size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (--depth == 0) return text.substr(start, i - start + 1);
        }
    }
    return std::nullopt;
}

const json::Value* tc_member(const json::Value& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::string tc_text_arg(const json::Value& args, std::string_view key) {
    const json::Value* v = tc_member(args, key);
    if (!v || !v->is_string()) return {};
    return std::string(tc_trim(v->get_ref<const std::string&>()));
}

uint32_t tc_pid_arg(const json::Value& args) {
    const json::Value* v = tc_member(args, "pid");
    if (!v) return 0;
    if (v->is_number_unsigned()) return static_cast<uint32_t>(v->get<uint64_t>());
    if (v->is_number_integer()) {
        const auto n = v->get<int64_t>();
        return n < 0 ? 0 : static_cast<uint32_t>(static_cast<uint64_t>(n));
    }
    if (v->is_number_float()) {
        const double d = v->get<double>();
        if (!(d >= 0) || d != std::floor(d) || d >= 18446744073709551616.0) return 0;
        return static_cast<uint32_t>(static_cast<uint64_t>(d));
    }
    if (v->is_string()) {
        std::string_view s = tc_trim(v->get_ref<const std::string&>());
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        if (s.empty()) return 0;
        for (char c : s)
            if (c < '0' || c > '9') return 0;
        uint64_t n = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec != std::errc() || end != s.data() + s.size()) return 0;
        return static_cast<uint32_t>(n);
    }
    return 0;
}

uint32_t severity_risk(tool_call::Severity s) {
    switch (s) {
        case tool_call::Severity::Low: return 20;
        case tool_call::Severity::Medium: return 45;
        case tool_call::Severity::High: return 70;
        case tool_call::Severity::Critical: return 92;
    }
    return 70;
}

// "/usr/bin" -> "usr"
std::string_view first_component(std::string_view abs) {
    abs.remove_prefix(1);
    return abs.substr(0, abs.find('/'));
}

bool is_system_path(const std::string& p) {
    if (p == "/") return true;
    static constexpr std::array<std::string_view, 9> kTop = {"bin", "boot", "dev", "etc", "proc",
                                                            "run", "sbin", "sys", "usr"};
    const auto top = first_component(p);
    if (top.starts_with("lib")) return true;
    for (auto t : kTop)
        if (top == t) return true;
    return false;
}

bool same_or_below(const std::string& p, const std::string& base) {
    if (base.empty()) return false;
    if (p == base) return true;
    if (base == "/") return true;
    return p.size() > base.size() && p.compare(0, base.size(), base) == 0 && p[base.size()] == '/';
}

std::string normal_form(const std::filesystem::path& p) {
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// The path with "." and ".." folded and, where it exists, its links resolved.
std::string resolved_form(const std::filesystem::path& p) {
    std::error_code ec;
    auto canon = std::filesystem::weakly_canonical(p.lexically_normal(), ec);
    if (ec) return normal_form(p);
    return normal_form(canon);
}

}  // namespace

std::string_view debug_name(SlmAction action) {
    switch (action) {
        case SlmAction::Allow: return "Allow";
        case SlmAction::Alert: return "Alert";
        case SlmAction::Block: return "Block";
    }
    return "Allow";
}

std::string_view json_name(SlmAction action) {
    switch (action) {
        case SlmAction::Allow: return "allow";
        case SlmAction::Alert: return "alert";
        case SlmAction::Block: return "block";
    }
    return "allow";
}

std::string L0Rule::describe() const {
    if (auto* f = std::get_if<BlockFile>(&value)) return "BlockFile(" + json::debug_quote(f->path) + ")";
    if (auto* i = std::get_if<BlockIp>(&value)) return "BlockIp(" + json::debug_quote(i->ip) + ")";
    return "ContainPid(" + std::to_string(std::get<ContainPid>(value).pid) + ")";
}

nlohmann::ordered_json L0Rule::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (auto* f = std::get_if<BlockFile>(&value)) {
        j["rule"] = "block_file";
        j["path"] = f->path;
    } else if (auto* i = std::get_if<BlockIp>(&value)) {
        j["rule"] = "block_ip";
        j["ip"] = i->ip;
    } else {
        j["rule"] = "contain_pid";
        j["pid"] = std::get<ContainPid>(value).pid;
    }
    return j;
}

nlohmann::ordered_json SlmVerdict::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["risk_score"] = risk_score;
    j["explanation"] = explanation;
    j["action"] = json_name(action);
    j["model"] = model;
    j["latency_ms"] = latency_ms;
    j["compiled_rules"] = compiled_rules;
    auto rules = nlohmann::ordered_json::array();
    for (const auto& r : l0_rules) rules.push_back(r.to_json());
    j["l0_rules"] = std::move(rules);
    return j;
}

namespace tool_call {

Severity parse_severity(std::string_view text) {
    const std::string s = tc_ascii_lower(tc_trim(text));
    if (s == "low") return Severity::Low;
    if (s == "med" || s == "medium") return Severity::Medium;
    if (s == "crit" || s == "critical") return Severity::Critical;
    return Severity::High;
}

std::expected<SecurityToolCall, std::string> parse_tool_call(std::string_view output) {
    const auto slice = first_object(output);
    if (!slice) return std::unexpected(std::string(kToolNoObject));
    auto parsed = json::parse(*slice);
    if (!parsed) return std::unexpected(std::string(kToolBadJson) + parsed.error().to_string());
    const json::Value& obj = *parsed;

    const json::Value* name_v = tc_member(obj, "name");
    if (!name_v) name_v = tc_member(obj, "tool");
    if (!name_v || !name_v->is_string()) return std::unexpected(std::string(kToolNoName));
    const std::string name = tc_ascii_lower(tc_trim(name_v->get_ref<const std::string&>()));

    const json::Value* args = tc_member(obj, "arguments");
    if (!args) args = tc_member(obj, "args");
    if (!args) args = &obj;
    const uint32_t pid = tc_pid_arg(*args);

    SecurityToolCall call;
    if (name == "allow") {
        call.value = Allow{tc_text_arg(*args, "rationale")};
    } else if (name == "alert") {
        call.value = Alert{parse_severity(tc_text_arg(*args, "severity")), tc_text_arg(*args, "category"),
                           tc_text_arg(*args, "mitre_id"), tc_text_arg(*args, "rationale")};
    } else if (name == "block") {
        call.value = Block{parse_severity(tc_text_arg(*args, "severity")), tc_text_arg(*args, "category"),
                           tc_text_arg(*args, "mitre_id"), tc_text_arg(*args, "target"),
                           tc_text_arg(*args, "rationale")};
    } else if (name == "quarantine") {
        call.value = Quarantine{pid, tc_text_arg(*args, "category"), tc_text_arg(*args, "rationale")};
    } else if (name == "escalate") {
        call.value = Escalate{tc_text_arg(*args, "action_requested"), tc_text_arg(*args, "category"),
                              tc_text_arg(*args, "rationale")};
    } else {
        return std::unexpected(std::string(kToolUnknown) + name);
    }
    return call;
}

}  // namespace tool_call

std::string_view SecurityToolCall::name() const {
    static constexpr std::array<std::string_view, 5> kNames = {"allow", "alert", "block", "quarantine", "escalate"};
    return kNames[value.index()];
}

const std::string& SecurityToolCall::rationale() const {
    return std::visit([](const auto& v) -> const std::string& { return v.rationale; }, value);
}

uint32_t SecurityToolCall::risk_score() const {
    if (std::holds_alternative<tool_call::Allow>(value)) return 5;
    if (auto* a = std::get_if<tool_call::Alert>(&value)) return severity_risk(a->severity);
    if (auto* b = std::get_if<tool_call::Block>(&value)) return severity_risk(b->severity);
    if (std::holds_alternative<tool_call::Quarantine>(value)) return 95;
    return 50;
}

SlmVerdict SecurityToolCall::to_verdict(std::string model, uint64_t latency_ms,
                                        const rule_compiler::RuleGuard& guard) const {
    SlmVerdict v;
    v.explanation = "[" + std::string(name()) + "] " + rationale();
    auto policy = rule_compiler::compile(*this, guard);
    v.compiled_rules = std::move(policy.compiled_rules);
    v.l0_rules = std::move(policy.l0_rules);
    v.risk_score = risk_score();
    switch (value.index()) {
        case 0: v.action = SlmAction::Allow; break;
        case 1: v.action = SlmAction::Alert; break;
        case 2:
        case 3: v.action = SlmAction::Block; break;
        default: v.action = SlmAction::Alert; break;
    }
    v.model = std::move(model);
    v.latency_ms = latency_ms;
    return v;
}

namespace rule_compiler {

void CompiledPolicy::install(L0Rule rule, std::string_view description) {
    l0_rules.push_back(std::move(rule));
    compiled_rules.push_back("install " + std::string(description));
}

void CompiledPolicy::refuse(std::string_view description, std::string_view reason) {
    compiled_rules.push_back("refuse " + std::string(description) + " — " + std::string(reason));
    log::warn(kRuleRefusedLog, {{"rule", description}, {"reason", reason}});
}

RuleGuard RuleGuard::for_judgment(const ProvenanceGraph& graph, std::vector<std::filesystem::path> own_paths) {
    RuleGuard g;
    g.daemon_pid = static_cast<uint32_t>(::getpid());
    for (auto& p : own_paths)
        if (!p.empty()) g.own_paths.emplace_back(resolved_form(p));
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            if (!a->ifa_addr) continue;
            char buf[INET6_ADDRSTRLEN] = {};
            if (a->ifa_addr->sa_family == AF_INET) {
                auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
                if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) g.local_addresses.insert(buf);
            } else if (a->ifa_addr->sa_family == AF_INET6) {
                auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
                if (::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf)) g.local_addresses.insert(buf);
            }
        }
        ::freeifaddrs(list);
    }
    for (const auto& [id, node] : graph.nodes())
        if (auto* e = std::get_if<graph::EventNode>(&node)) g.graph_pids.insert(e->pid);
    return g;
}

std::optional<std::string_view> RuleGuard::check(const L0Rule& rule) const {
    if (auto* f = std::get_if<L0Rule::BlockFile>(&rule.value)) {
        const std::filesystem::path p(f->path);
        for (const std::string& form : {normal_form(p), resolved_form(p)}) {
            if (form.empty() || form.front() != '/' || is_system_path(form)) return kRefusedSystemPath;
            for (const auto& own : own_paths)
                if (same_or_below(form, own.string())) return kRefusedSystemPath;
        }
        return std::nullopt;
    }
    if (auto* i = std::get_if<L0Rule::BlockIp>(&rule.value)) {
        if (local_addresses.contains(i->ip)) return kRefusedLocalAddress;
        return std::nullopt;
    }
    const uint32_t pid = std::get<L0Rule::ContainPid>(rule.value).pid;
    if (pid == daemon_pid) return kRefusedDaemonPid;
    if (!graph_pids.contains(pid)) return kRefusedForeignPid;
    return std::nullopt;
}

namespace {

void install_checked(CompiledPolicy& out, const RuleGuard& guard, L0Rule rule, const std::string& description) {
    if (auto reason = guard.check(rule)) {
        out.refuse(description, *reason);
        return;
    }
    out.install(std::move(rule), description);
}

void compile_block(CompiledPolicy& out, const tool_call::Block& b, const RuleGuard& guard) {
    const std::string target(tc_trim(b.target));
    constexpr std::string_view kUnrecognised = "empty or unrecognised target";
    if (target.empty()) {
        out.refuse("Block target '" + truncate(target) + "'", kUnrecognised);
        return;
    }
    in_addr v4{};
    in6_addr v6{};
    char buf[INET6_ADDRSTRLEN] = {};
    if (::inet_pton(AF_INET, target.c_str(), &v4) == 1) {
        ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
        const std::string canon(buf);
        const std::string desc = "BlockIp(" + canon + ")";
        const uint32_t host = ntohl(v4.s_addr);
        if (host == 0)
            out.refuse(desc, "unspecified address (0.0.0.0/::) — would match all traffic");
        else if ((host >> 24) == 127)
            out.refuse(desc, "loopback — blocking it breaks local IPC");
        else if (host == 0xFFFFFFFFu)
            out.refuse(desc, "broadcast address");
        else
            install_checked(out, guard, L0Rule{L0Rule::BlockIp{canon}}, desc);
        return;
    }
    if (::inet_pton(AF_INET6, target.c_str(), &v6) == 1) {
        ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
        const std::string canon(buf);
        const std::string desc = "BlockIp(" + canon + ")";
        if (IN6_IS_ADDR_UNSPECIFIED(&v6))
            out.refuse(desc, "unspecified address (0.0.0.0/::) — would match all traffic");
        else if (IN6_IS_ADDR_LOOPBACK(&v6))
            out.refuse(desc, "loopback — blocking it breaks local IPC");
        else
            install_checked(out, guard, L0Rule{L0Rule::BlockIp{canon}}, desc);
        return;
    }
    if (target.front() == '/') {
        const std::string desc = "BlockFile(" + target + ")";
        if (auto reason = dangerous_path(target)) {
            out.refuse(desc, *reason);
            return;
        }
        install_checked(out, guard, L0Rule{L0Rule::BlockFile{target}}, desc);
        return;
    }
    const bool blank_inside = target.find_first_of(kWhitespace) != std::string::npos;
    if (target.find('.') != std::string::npos && target.find('/') == std::string::npos && !blank_inside) {
        out.refuse("Block hostname '" + truncate(target) + "'",
                   "eBPF enforces on IPs; hostnames are handled by the inspection proxy, not L0");
        return;
    }
    out.refuse("Block target '" + truncate(target) + "'", kUnrecognised);
}

}  // namespace

CompiledPolicy compile(const SecurityToolCall& call, const RuleGuard& guard) {
    CompiledPolicy out;
    switch (call.value.index()) {
        case 0: out.compiled_rules.emplace_back("allow — advisory, no L0 rule installed"); break;
        case 1: out.compiled_rules.emplace_back("alert — detection-only, no L0 enforcement"); break;
        case 4: out.compiled_rules.emplace_back("escalate — awaiting human/L3, no autonomous L0 rule"); break;
        case 3: {
            const uint32_t pid = std::get<tool_call::Quarantine>(call.value).pid;
            const std::string desc = "ContainPid(" + std::to_string(pid) + ")";
            if (pid == 0)
                out.refuse(desc, "session-wide sentinel — expand to session pids upstream, not a single ContainPid");
            else if (pid == 1)
                out.refuse(desc, "refusing to contain pid 1 (init)");
            else
                install_checked(out, guard, L0Rule{L0Rule::ContainPid{pid}}, desc);
            break;
        }
        case 2: compile_block(out, std::get<tool_call::Block>(call.value), guard); break;
    }
    return out;
}

std::string truncate(std::string_view text) {
    const std::string_view t = tc_trim(text);
    // Count characters by their lead bytes; the text came from a JSON string, so it is valid UTF-8.
    size_t chars = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        if ((static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) continue;
        if (chars == 40) return std::string(t.substr(0, i)) + "…";
        ++chars;
    }
    return std::string(t);
}

std::optional<std::string_view> dangerous_path(std::string_view path) {
    std::string_view p = tc_trim(path);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.empty()) return "filesystem root";
    const auto slash = p.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (identity::agent_runtime_basename(base)) return "basename the monitored agent needs to run (would brick it)";
    static constexpr std::array<std::string_view, 19> kCritical = {
        "/bin",  "/usr",  "/lib",  "/etc",  "/dev",   "/sys",     "/var",     "/run",     "/opt",     "/sbin",
        "/boot", "/proc", "/home", "/root", "/lib64", "/libx32", "/usr/bin", "/usr/lib", "/usr/sbin"};
    for (auto c : kCritical)
        if (p == c) return "critical system path";
    return std::nullopt;
}

}  // namespace rule_compiler

}  // namespace hv::analyzer
