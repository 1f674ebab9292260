#pragma once
// Network destinations: three classifiers (language-model APIs, always-allowed services, local and
// network infrastructure) and the policy that decides whether an agent process may reach a
// destination in the current network mode. The policy blocks nothing: it answers a text.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/event.hpp"
#include "common/protocol.hpp"

namespace hv::policy {

// The addresses of the language-model API hosts, resolved once in the background. Until the
// resolution has finished every address answers false; nobody waits for it.
class LlmAddressTable {
public:
    // Resolves "host:port" to address texts (dotted quad or IPv6 text); empty when it fails.
    using Resolver = std::function<std::vector<std::string>(const std::string& host, std::uint16_t port)>;
    // Runs a job off the caller's thread (the blocking pool).
    using Poster = std::function<void(std::function<void()>)>;

    LlmAddressTable() = default;
    LlmAddressTable(const LlmAddressTable&) = delete;
    LlmAddressTable& operator=(const LlmAddressTable&) = delete;

    // Where the one resolution runs and how it resolves; without it no resolution starts.
    void configure(Poster post, Resolver resolve);
    // True when the resolved set holds the address text. The first call on a configured table
    // starts the resolution and answers false.
    bool contains(std::string_view address);
    bool ready() const { return state_.load(std::memory_order_acquire) == kReady; }

private:
    static constexpr int kIdle = 0, kRunning = 1, kReady = 2;
    void build();

    std::mutex config_mu_;
    Poster post_;
    Resolver resolve_;
    std::atomic<int> state_{kIdle};
    std::vector<std::string> sorted_;  // written once before state_ becomes kReady
};

// The daemon's one table, used by is_llm_api_destination.
LlmAddressTable& llm_addresses();
// The system resolver (getaddrinfo) for LlmAddressTable.
std::vector<std::string> resolve_with_system(const std::string& host, std::uint16_t port);

// A language-model provider API, by host name (substring of a known API host) or by an address of
// one of those hosts.
bool is_llm_api_destination(std::string_view destination);
bool is_llm_api_destination(std::string_view destination, LlmAddressTable& addresses);
// Local (localhost, a 127.x.x.x address) or an always-allowed development service.
bool is_whitelisted_destination(std::string_view destination);
// Local, link-local, unspecified, or port 53.
bool is_infrastructure_destination(std::string_view destination);

// The agent processes, their recorded parents, and the two modes, each behind its own lock.
// Locks are short and never held across a wait; `agent_pids` is always taken before `fork_parents`.
class NetworkPolicy {
public:
    NetworkPolicy() = default;

    void register_agent(std::uint32_t pid);
    void register_fork(std::uint32_t child, std::uint32_t parent);
    // The processes of a session that ended stop being agents and lose their recorded parents.
    void forget_pids(std::span<const std::uint32_t> pids);
    // The pid or one of its recorded ancestors is a registered agent. The walk stops after 64
    // parent links or at a pid seen before, answering false.
    bool is_in_agent_tree(std::uint32_t pid) const;

    // None when the event may reach its target or the violation is only logged (observe);
    // otherwise the violation text.
    std::optional<std::string> evaluate(const SecurityEvent& event) const;

    NetworkMode mode() const;
    void set_mode(NetworkMode m);
    EnforceMode enforce_mode() const;
    void set_enforce_mode(EnforceMode m);

    // Tests and benchmarks only: no operation of the daemon adds an allowed destination.
    void allow_destination(std::string target);

private:
    mutable std::shared_mutex agents_mu_;
    std::unordered_set<std::uint32_t> agent_pids_;
    mutable std::shared_mutex forks_mu_;
    std::unordered_map<std::uint32_t, std::uint32_t> fork_parents_;
    mutable std::shared_mutex allowed_mu_;
    std::unordered_set<std::string> allowed_destinations_;
    mutable std::shared_mutex mode_mu_;
    NetworkMode mode_ = NetworkMode::Low;
    mutable std::shared_mutex enforce_mu_;
    EnforceMode enforce_ = EnforceMode::Enforce;
};

}  // namespace hv::policy
