#pragma once
// The component health report: the daemon itself, the kernel enforcement programs, TLS
// inspection and the on-device model engine, each an entry {"id", "label", "critical",
// "status", "detail"}, and the overall status the worst of them gives.
//
// Nothing is cached: every report is built from live state. The engine probe resolves and
// connects asynchronously and reads its files on the blocking pool; concurrent reports share
// the one probe in flight.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.hpp"
#include "common/json.hpp"

namespace hv::health {

inline constexpr std::string_view kDaemonLabel = "Security daemon";
inline constexpr std::string_view kEbpfLabel = "Kernel enforcement (eBPF/LSM)";
inline constexpr std::string_view kTlsLabel = "TLS inspection (DLP)";
inline constexpr std::string_view kEngineLabel = "On-device AI engine";
inline constexpr std::string_view kApiResponding = "API responding";
inline constexpr std::string_view kLsmAttached = "LSM hooks attached";
inline constexpr std::string_view kEbpfOff = "not attached — enforcement OFF";
inline constexpr std::string_view kTlsOff = "no uprobes — DLP/exfil detection OFF";
inline constexpr std::string_view kDefaultEngineUrl = "http://127.0.0.1:8081/v1";
inline constexpr std::string_view kEngineUrlEnv = "HV_LLAMA_URL";
inline constexpr std::string_view kEngineUidEnv = "HV_ENGINE_EXPECTED_UID";

// What the daemon entry is judged on.
struct DaemonFacts {
    std::vector<std::string> unavailable;  // stores that failed a read: "timeline", "session", "audit"
    std::vector<std::string> on_fallback;  // stores running on their temporary fallback
    // "{gateway|forward proxy} not listening on {addr}" when this run's listener is not up.
    std::optional<std::string> not_listening;
    // Audit entries of protective actions waiting in memory for the audit store.
    std::size_t audit_held = 0;
    // Stores whose latest writes failed (entries lost): "timeline", "session".
    std::vector<std::string> writes_failing;
};

// How many of the LSM programs the last loader start attached, out of how many.
struct LsmCoverage {
    std::size_t attached = 0;
    std::size_t total = 0;
};

// The daemon entry's store reads, one set at a time: requests that come while a set runs on the
// blocking pool get its facts, so a burst of component requests costs one set of reads.
class DaemonFactsCheck {
public:
    // `read` runs on `blocking` unless a read is in flight already.
    async::Task<DaemonFacts> run(std::function<DaemonFacts()> read, async::Executor blocking);

private:
    struct Flight;
    std::mutex mu_;
    std::shared_ptr<Flight> flight_;  // the read in flight, null when none
};

// Which interception listener this run serves on 127.0.0.1:7710.
enum class Listener { None, Gateway, ForwardProxy };

// Facts only start-up knows, set once before the API serves and read by the health routes.
struct HealthState {
    bool timeline_temporary = false;
    bool sessions_temporary = false;
    bool audit_temporary = false;
    Listener listener = Listener::None;
    std::string listen_addr;
    std::function<bool()> listening;         // whether the listener accepts now
    std::function<LsmCoverage()> lsm;        // empty: nothing attached
    std::function<std::uint32_t()> tls_probes;  // empty: 0
    // Capture records lost to a full ring in the capture's last period; empty: 0.
    std::function<std::uint64_t()> tls_records_lost;
    // Kernel records lost to a full event queue over the last 10 s; empty: 0.
    std::function<std::uint64_t()> kernel_events_dropped;
    // Shared by the component requests of this daemon.
    std::shared_ptr<DaemonFactsCheck> facts_check = std::make_shared<DaemonFactsCheck>();
};

// One entry, members in their fixed order.
json::Value component(std::string_view id, std::string_view label, bool critical, std::string_view status,
                      std::string_view detail);
json::Value daemon_entry(const DaemonFacts& facts);
// "degraded" (or, when down, its detail extended) while kernel records are lost to a full event
// queue (`events_dropped` over the last 10 s).
json::Value ebpf_entry(bool ebpf_started, const LsmCoverage& lsm, std::uint64_t events_dropped = 0);
// "degraded" while the capture loses records (`records_lost` in its last period).
json::Value tls_entry(std::uint32_t probes, std::uint64_t records_lost = 0);
// "ok", "warning" or "critical": the highest-ranking contribution of the entries (a "degraded"
// entry contributes "warning").
std::string overall_status(const json::Value& components);

// Where the engine probe goes, from the value of HV_LLAMA_URL (none: unset or not UTF-8).
struct EngineTarget {
    std::string host;  // as written, brackets kept
    std::uint16_t port = 8081;
    std::string endpoint;  // "{host}:{port}"
    bool loopback = false;  // host exactly "127.0.0.1", "localhost" or "::1"
};
EngineTarget engine_target(const std::optional<std::string>& url);

// An unsigned decimal: an optional "+", then digits only, fitting the type.
std::optional<std::uint16_t> parse_u16(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);

// The owner uid of the first listening row (state "0A", at least 10 fields) whose local
// address ends with ":{port as 4 upper-case hex digits}" in a /proc/net/tcp{,6} text.
std::optional<std::uint32_t> listening_owner(std::string_view proc_net_tcp, std::uint16_t port);
// "{name} (uid {uid})" from the first /etc/passwd line whose third field is the uid, else
// "uid {uid}" (also without the file).
std::string owner_text(const std::optional<std::string>& passwd, std::uint32_t uid);

// What the probe found, and the entry it makes.
struct EngineProbe {
    bool reachable = false;
    std::optional<std::uint32_t> owner_uid;  // loopback hosts only
    std::string owner;                       // owner_text of owner_uid
    std::optional<std::uint32_t> expected_uid;
};
json::Value engine_entry(const EngineTarget& target, const EngineProbe& probe);

// Probes the engine: async resolution, a 400 ms connection attempt to the first address, the
// owner lookup's files on `blocking`. Requests that arrive while a probe runs get its entry.
async::Task<json::Value> engine_health(async::Executor blocking);

// The whole report {"status", "components"} with the engine probed as above.
async::Task<json::Value> components(bool ebpf_started, DaemonFacts daemon, LsmCoverage lsm, std::uint32_t tls_probes,
                                    async::Executor blocking, std::uint64_t tls_records_lost = 0,
                                    std::uint64_t kernel_events_dropped = 0);

}  // namespace hv::health
