// ns per check of the policy engines, and allocations per check (global operator new counted).
#include <benchmark/benchmark.h>

#include <fnmatch.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "policy/acl.hpp"
#include "policy/intent_policy.hpp"
#include "policy/network.hpp"

namespace {
std::atomic<std::uint64_t> g_allocs{0};
}

void* operator new(std::size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace hv;
using namespace hv::policy;

constexpr int kMany = 10'000;

// Counts allocations over the timed loop and reports them per iteration.
struct AllocMeter {
    benchmark::State& state;
    std::uint64_t start;
    explicit AllocMeter(benchmark::State& s) : state(s), start(g_allocs.load()) {}
    ~AllocMeter() {
        state.counters["allocs_per_check"] =
            benchmark::Counter(static_cast<double>(g_allocs.load() - start), benchmark::Counter::kAvgIterations);
    }
};

SecurityEvent event(EventKind kind, std::string process, std::string target) {
    SecurityEvent e;
    e.kind = kind;
    e.pid = 4242;
    e.process = std::move(process);
    e.target = std::move(target);
    return e;
}

SkillPolicy small_policy(const std::string& name) {
    SkillPolicy p;
    p.skill = name;
    p.author = "bench";
    p.files.write = {"/tmp/**", "~/work/**", "/var/tmp/*.log"};
    p.files.deny = {"~/.ssh/**", "~/.aws/credentials", "/etc/shadow", "**/*.pem", "/home/*/.gnupg/**"};
    p.network.allow = {"*.github.com:443", "pypi.org:443", "registry.npmjs.org:443"};
    p.network.deny = {"*.evil.example:*", "pastebin.com:*"};
    p.process.spawn = {"/usr/bin/*", "/bin/*"};
    p.process.deny = {"/usr/bin/nc", "/usr/bin/curl"};
    return p;
}

void set_home() { ::setenv("HOME", "/home/dev", 1); }

// One small policy: a write inside the allowlist (deny list scanned, then the allowlist).
void BM_AclEvaluateSmallPolicy(benchmark::State& state) {
    set_home();
    AclEngine acl(true);
    acl.insert_policy("claude", small_policy("claude"));
    const auto ev = event(EventKind::FileWrite, "claude", "/home/dev/work/project/src/main.cpp");
    AllocMeter m(state);
    for (auto _ : state) benchmark::DoNotOptimize(acl.evaluate(ev));
}

// 10,000 policies, the event's process among them (map lookup, then the same lists).
void BM_AclEvaluate10kPolicies(benchmark::State& state) {
    set_home();
    AclEngine acl(true);
    for (int i = 0; i < kMany; ++i) {
        const std::string name = "skill-" + std::to_string(i);
        acl.insert_policy(name, small_policy(name));
    }
    const auto hit = event(EventKind::FileWrite, "skill-7777", "/home/dev/work/project/src/main.cpp");
    AllocMeter m(state);
    for (auto _ : state) benchmark::DoNotOptimize(acl.evaluate(hit));
}

void BM_AclEvaluate10kPoliciesNoPolicy(benchmark::State& state) {
    AclEngine acl(true);
    for (int i = 0; i < kMany; ++i) acl.insert_policy("skill-" + std::to_string(i), small_policy("s"));
    const auto miss = event(EventKind::FileWrite, "bash", "/etc/passwd");
    AllocMeter m(state);
    for (auto _ : state) benchmark::DoNotOptimize(acl.evaluate(miss));
}

// 10,000 home-path deny globs with "*" and "**"; only the last one matches kLastTarget.
std::vector<std::string> deny_globs() {
    std::vector<std::string> out;
    out.reserve(kMany);
    for (int i = 0; i < kMany; ++i) {
        const std::string home = "/home/user" + std::to_string(i);
        switch (i % 4) {
            case 0: out.push_back(home + "/*/.ssh/**"); break;
            case 1: out.push_back(home + "/**/*.pem"); break;
            case 2: out.push_back(home + "/.config/*/token*"); break;
            default: out.push_back(home + "/**/.env*"); break;
        }
    }
    return out;
}
const std::string kNoneTarget = "/home/dev/projects/app/.ssh/id_ed25519";
const std::string kLastTarget = "/home/user9999/projects/app/config/.env.local";

AclEngine& deny_engine() {
    static AclEngine* acl = [] {
        auto* a = new AclEngine(true);
        SkillPolicy p;
        p.skill = "s";
        for (const auto& g : deny_globs()) p.files.deny.append(g);
        a->insert_policy("claude", std::move(p));
        return a;
    }();
    return *acl;
}

void acl_deny(benchmark::State& state, const std::string& target, bool expect_violation) {
    ::unsetenv("HOME");
    AclEngine& acl = deny_engine();
    const auto ev = event(EventKind::FileOpen, "claude", target);
    if (acl.evaluate(ev).has_value() != expect_violation) {
        state.SkipWithError("unexpected evaluation result");
        return;
    }
    AllocMeter m(state);
    for (auto _ : state) benchmark::DoNotOptimize(acl.evaluate(ev));
    state.counters["ns_per_glob"] = benchmark::Counter(
        static_cast<double>(kMany), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void BM_AclEvaluate10kGlobsMatchingNone(benchmark::State& state) { acl_deny(state, kNoneTarget, false); }
void BM_AclEvaluate10kGlobsMatchingLast(benchmark::State& state) { acl_deny(state, kLastTarget, true); }

// glibc fnmatch over the same patterns and targets, stopping at the first match (no flags: its
// "*" crosses "/", so only the last pattern matches the last target here too).
void fnmatch_deny(benchmark::State& state, const std::string& target, bool expect_match) {
    const auto globs = deny_globs();
    auto scan = [&] {
        for (const auto& g : globs)
            if (::fnmatch(g.c_str(), target.c_str(), 0) == 0) return true;
        return false;
    };
    if (scan() != expect_match) {
        state.SkipWithError("unexpected fnmatch result");
        return;
    }
    AllocMeter m(state);
    for (auto _ : state) benchmark::DoNotOptimize(scan());
    state.counters["ns_per_glob"] = benchmark::Counter(
        static_cast<double>(kMany), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void BM_Fnmatch10kGlobsMatchingNone(benchmark::State& state) { fnmatch_deny(state, kNoneTarget, false); }
void BM_Fnmatch10kGlobsMatchingLast(benchmark::State& state) { fnmatch_deny(state, kLastTarget, true); }

// 10,000 agents, each with a child and a grandchild recorded, and 10,000 allowed destinations.
NetworkPolicy& network_policy() {
    static NetworkPolicy* p = [] {
        auto* n = new NetworkPolicy();
        for (std::uint32_t i = 0; i < kMany; ++i) {
            const std::uint32_t agent = 100'000 + i;
            n->register_agent(agent);
            n->register_fork(200'000 + i, agent);
            n->register_fork(300'000 + i, 200'000 + i);
            n->allow_destination("203.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":443");
        }
        return n;
    }();
    return *p;
}

void network(benchmark::State& state, NetworkMode mode, std::uint32_t pid, std::string target, bool expect_allowed) {
    NetworkPolicy& p = network_policy();
    p.set_mode(mode);
    auto ev = event(EventKind::NetworkConnect, "claude", std::move(target));
    ev.pid = pid;
    if (p.evaluate(ev).has_value() == expect_allowed) {
        state.SkipWithError("unexpected network verdict");
        return;
    }
    AllocMeter m(state);
    for (auto _ : state) benchmark::DoNotOptimize(p.evaluate(ev));
}
void BM_NetworkLowAgent(benchmark::State& s) { network(s, NetworkMode::Low, 105'000, "198.51.100.7:443", true); }
void BM_NetworkLowViolation(benchmark::State& s) { network(s, NetworkMode::Low, 7, "198.51.100.7:443", false); }
void BM_NetworkMediumGrandchild(benchmark::State& s) { network(s, NetworkMode::Medium, 305'000, "198.51.100.7:443", true); }
void BM_NetworkMediumViolation(benchmark::State& s) { network(s, NetworkMode::Medium, 7, "198.51.100.7:443", false); }
void BM_NetworkHighAllowed(benchmark::State& s) { network(s, NetworkMode::High, 7, "203.0.20.100:443", true); }
void BM_NetworkHighViolation(benchmark::State& s) { network(s, NetworkMode::High, 7, "198.51.100.7:443", false); }
void BM_NetworkWhitelistedTarget(benchmark::State& s) { network(s, NetworkMode::Low, 7, "api.github.com:443", true); }

const std::vector<std::string> kDestinations = {
    "api.anthropic.com:443", "example.com:443", "203.0.113.9:443", "localhost:3000",
    "[fe80::1]:443",         "8.8.8.8:53",      "objects.githubusercontent.com", "cdn.evil.example:8443",
};

template <class F>
void classifier(benchmark::State& state, F f) {
    std::size_t i = 0;
    AllocMeter m(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(f(kDestinations[i]));
        i = (i + 1) % kDestinations.size();
    }
}
void BM_IsLlmApiDestination(benchmark::State& s) {
    static LlmAddressTable resolved;  // the addresses stay unresolved: no DNS here
    classifier(s, [](const std::string& d) { return is_llm_api_destination(d, resolved); });
}
void BM_IsWhitelistedDestination(benchmark::State& s) {
    classifier(s, [](const std::string& d) { return is_whitelisted_destination(d); });
}
void BM_IsInfrastructureDestination(benchmark::State& s) {
    classifier(s, [](const std::string& d) { return is_infrastructure_destination(d); });
}

void BM_ClassifyIntent(benchmark::State& state) {
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {"read the deployment settings", "deploy.yaml"}, {"open file", "contract.pdf"},
        {"summarise this README", ""},                   {"Export Payments", "stripe invoice"},
    };
    std::size_t i = 0;
    AllocMeter m(state);
    for (auto _ : state) {
        const auto& [t, c] = inputs[i];
        benchmark::DoNotOptimize(intent_policy::classify_intent(t, c));
        i = (i + 1) % inputs.size();
    }
}

}  // namespace

BENCHMARK(BM_AclEvaluateSmallPolicy);
BENCHMARK(BM_AclEvaluate10kPolicies);
BENCHMARK(BM_AclEvaluate10kPoliciesNoPolicy);
BENCHMARK(BM_AclEvaluate10kGlobsMatchingNone);
BENCHMARK(BM_Fnmatch10kGlobsMatchingNone);
BENCHMARK(BM_AclEvaluate10kGlobsMatchingLast);
BENCHMARK(BM_Fnmatch10kGlobsMatchingLast);
BENCHMARK(BM_NetworkLowAgent);
BENCHMARK(BM_NetworkLowViolation);
BENCHMARK(BM_NetworkMediumGrandchild);
BENCHMARK(BM_NetworkMediumViolation);
BENCHMARK(BM_NetworkHighAllowed);
BENCHMARK(BM_NetworkHighViolation);
BENCHMARK(BM_NetworkWhitelistedTarget);
BENCHMARK(BM_IsLlmApiDestination);
BENCHMARK(BM_IsWhitelistedDestination);
BENCHMARK(BM_IsInfrastructureDestination);
BENCHMARK(BM_ClassifyIntent);
