#include "policy/network.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

#include "common/log.hpp"

namespace hv::policy {

namespace {

constexpr std::string_view kResolvedLlmIps = "Resolved LLM provider IPs for auto-detection";
constexpr std::string_view kObserveViolation = "Network violation (observe mode — not blocked)";

// Language-model API hosts, matched as substrings of the host part.
constexpr std::array<std::string_view, 14> kLlmApiHosts = {
    "api.anthropic.com",
    "api.openai.com",
    "generativelanguage.googleapis.com",
    "cloudcode-pa.googleapis.com",
    "aiplatform.googleapis.com",
    "api.github.com",
    "copilot-proxy.githubusercontent.com",
    "api.githubcopilot.com",
    "api.cursor.sh",
    "api2.cursor.sh",
    "api2geo.cursor.sh",
    "api2direct.cursor.sh",
    "api3.cursor.sh",
    "chatgpt.com",
};

// Always-allowed service hosts: the host itself or any subdomain of it.
constexpr std::array<std::string_view, 23> kAllowedHosts = {
    "api.anthropic.com",
    "api.openai.com",
    "generativelanguage.googleapis.com",
    "cloudcode-pa.googleapis.com",
    "aiplatform.googleapis.com",
    "oauth2.googleapis.com",
    "accounts.google.com",
    "api.github.com",
    "copilot-proxy.githubusercontent.com",
    "api.githubcopilot.com",
    "registry.npmjs.org",
    "pypi.org",
    "files.pythonhosted.org",
    "crates.io",
    "static.crates.io",
    "rubygems.org",
    "github.com",
    "raw.githubusercontent.com",
    "objects.githubusercontent.com",
    "gitlab.com",
    "bitbucket.org",
    "sentry.io",
    "statsig.anthropic.com",
};

// Always-allowed IPv4 ranges: Anthropic's API addresses, then three Cloudflare ranges.
constexpr std::array<std::string_view, 4> kAllowedPrefixes = {"160.79.", "104.18.", "172.64.", "104.16."};

constexpr std::size_t kMaxAncestry = 64;

std::string_view host_part(std::string_view destination) { return destination.substr(0, destination.find(':')); }

// A dotted-quad IPv4 literal: four decimal octets of at most 255, no leading zeros.
bool is_ipv4_literal(std::string_view s) {
    int octets = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        unsigned v = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) v = v * 10 + unsigned(s[i++] - '0');
        const std::size_t len = i - start;
        if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return false;
        ++octets;
        if (i == s.size()) return octets == 4;
        if (s[i] != '.' || octets == 4) return false;
        ++i;
    }
}

// An unsigned 16-bit decimal port: an optional "+", then digits only.
std::optional<std::uint16_t> parse_port(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + std::uint32_t(c - '0');
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

}  // namespace

void LlmAddressTable::configure(Poster post, Resolver resolve) {
    std::lock_guard lk(config_mu_);
    post_ = std::move(post);
    resolve_ = std::move(resolve);
}

bool LlmAddressTable::contains(std::string_view address) {
    int s = state_.load(std::memory_order_acquire);
    if (s == kReady) return std::binary_search(sorted_.begin(), sorted_.end(), address, std::less<>());
    if (s == kIdle) {
        Poster post;
        {
            std::lock_guard lk(config_mu_);
            if (!post_ || !resolve_) return false;
            post = post_;
        }
        int expected = kIdle;
        if (state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) post([this] { build(); });
    }
    return false;
}

void LlmAddressTable::build() {
    Resolver resolve;
    {
        std::lock_guard lk(config_mu_);
        resolve = resolve_;
    }
    std::vector<std::string> all;
    for (auto host : kLlmApiHosts) {
        try {
            for (auto& a : resolve(std::string(host), 443)) all.push_back(std::move(a));
        } catch (...) {
            // A host that does not resolve adds nothing.
        }
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    sorted_ = std::move(all);
    const std::size_t count = sorted_.size();
    state_.store(kReady, std::memory_order_release);
    log::info(kResolvedLlmIps, {{"count", count}});
}

LlmAddressTable& llm_addresses() {
    static LlmAddressTable table;
    return table;
}

std::vector<std::string> resolve_with_system(const std::string& host, std::uint16_t port) {
    std::vector<std::string> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) return out;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        if (ai->ai_family == AF_INET) {
            auto* sa = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
            if (::inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf)) out.emplace_back(buf);
        } else if (ai->ai_family == AF_INET6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
            if (::inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf)) out.emplace_back(buf);
        }
    }
    ::freeaddrinfo(res);
    return out;
}

bool is_llm_api_destination(std::string_view destination) { return is_llm_api_destination(destination, llm_addresses()); }

bool is_llm_api_destination(std::string_view destination, LlmAddressTable& addresses) {
    const std::string_view host = host_part(destination);
    for (auto h : kLlmApiHosts)
        if (host.find(h) != std::string_view::npos) return true;
    if (host.empty() || host[0] < '0' || host[0] > '9') return false;
    return addresses.contains(host);
}

bool is_whitelisted_destination(std::string_view destination) {
    const std::string_view host = host_part(destination);
    if (host == "localhost") return true;
    const bool ipv4 = is_ipv4_literal(host);
    if (ipv4 && host.starts_with("127.")) return true;
    for (auto h : kAllowedHosts) {
        if (host == h) return true;
        if (host.size() > h.size() && host.ends_with(h) && host[host.size() - h.size() - 1] == '.') return true;
    }
    if (ipv4)
        for (auto p : kAllowedPrefixes)
            if (host.starts_with(p)) return true;
    return false;
}

bool is_infrastructure_destination(std::string_view destination) {
    std::string_view host;
    std::optional<std::uint16_t> port;
    if (destination.starts_with('[')) {
        std::string_view rest = destination.substr(1);
        if (auto at = rest.find("]:"); at != std::string_view::npos) {
            host = rest.substr(0, at);
            port = parse_port(rest.substr(at + 2));
        } else {
            while (rest.ends_with(']')) rest.remove_suffix(1);
            host = rest;
        }
    } else if (std::count(destination.begin(), destination.end(), ':') <= 1) {
        const auto colon = destination.rfind(':');
        if (colon == std::string_view::npos) {
            host = destination;
        } else {
            host = destination.substr(0, colon);
            port = parse_port(destination.substr(colon + 1));
        }
    } else {
        host = destination;
    }
    if (port == 53) return true;
    if (host.empty() || host == "0.0.0.0" || host == "::" || host == "::1" || host.starts_with("fe80:")) return true;
    if (is_ipv4_literal(host) && (host.starts_with("127.") || host.starts_with("169.254."))) return true;
    return false;
}

void NetworkPolicy::register_agent(std::uint32_t pid) {
    std::unique_lock lk(agents_mu_);
    agent_pids_.insert(pid);
}

void NetworkPolicy::register_fork(std::uint32_t child, std::uint32_t parent) {
    std::unique_lock lk(forks_mu_);
    fork_parents_.insert_or_assign(child, parent);
}

void NetworkPolicy::forget_pids(std::span<const std::uint32_t> pids) {
    {
        std::unique_lock lk(agents_mu_);
        for (std::uint32_t pid : pids) agent_pids_.erase(pid);
    }
    std::unique_lock lk(forks_mu_);
    for (std::uint32_t pid : pids) fork_parents_.erase(pid);
}

bool NetworkPolicy::is_in_agent_tree(std::uint32_t pid) const {
    std::shared_lock agents(agents_mu_);
    std::shared_lock forks(forks_mu_);
    std::array<std::uint32_t, kMaxAncestry + 1> seen;
    std::size_t n = 0;
    std::uint32_t cur = pid;
    for (;;) {
        if (agent_pids_.contains(cur)) return true;
        if (std::find(seen.begin(), seen.begin() + n, cur) != seen.begin() + n) return false;  // a pid-reuse cycle
        if (n == kMaxAncestry) return false;
        seen[n++] = cur;
        auto it = fork_parents_.find(cur);
        if (it == fork_parents_.end()) return false;
        cur = it->second;
    }
}

std::optional<std::string> NetworkPolicy::evaluate(const SecurityEvent& event) const {
    const std::string& target = event.target;
    if (is_infrastructure_destination(target) || is_whitelisted_destination(target)) return std::nullopt;
    const NetworkMode m = mode();
    const EnforceMode e = enforce_mode();
    bool authorised = false;
    switch (m) {
        case NetworkMode::Low: {
            std::shared_lock lk(agents_mu_);
            authorised = agent_pids_.contains(event.pid) || (event.ppid && agent_pids_.contains(*event.ppid));
            break;
        }
        case NetworkMode::Medium:
            authorised = is_in_agent_tree(event.pid);
            break;
        case NetworkMode::High: {
            std::shared_lock lk(allowed_mu_);
            authorised = target.empty() || allowed_destinations_.contains(target);
            break;
        }
    }
    if (authorised) return std::nullopt;
    const std::string_view shown = network_mode_display(m);
    if (e == EnforceMode::Observe) {
        log::warn(kObserveViolation, {{"pid", event.pid}, {"target", target}, {"mode", shown}});
        return std::nullopt;
    }
    std::string out = "Network ";
    out.append(shown).append(" mode: PID ").append(std::to_string(event.pid)).append(" not authorized for '");
    out.append(target).push_back('\'');
    return out;
}

NetworkMode NetworkPolicy::mode() const {
    std::shared_lock lk(mode_mu_);
    return mode_;
}
void NetworkPolicy::set_mode(NetworkMode m) {
    std::unique_lock lk(mode_mu_);
    mode_ = m;
}
EnforceMode NetworkPolicy::enforce_mode() const {
    std::shared_lock lk(enforce_mu_);
    return enforce_;
}
void NetworkPolicy::set_enforce_mode(EnforceMode m) {
    std::unique_lock lk(enforce_mu_);
    enforce_ = m;
}

void NetworkPolicy::allow_destination(std::string target) {
    std::unique_lock lk(allowed_mu_);
    allowed_destinations_.insert(std::move(target));
}

}  // namespace hv::policy
