#pragma once
// Forwarding of security events and threats to the configured SIEM receivers (Splunk HTTP Event
// Collector, Elasticsearch bulk API, RFC 5424 syslog over UDP, Azure Log Analytics for Sentinel).
//
// Nothing here waits for a receiver on the caller's behalf, and no receiver waits for another:
// each target has its own queues of events and of queued threats (4,096 each), its own share of
// 8 items being sent at a time and its own counts, so a target that hangs delays only itself.
// A full queue drops the item for that target only, counted and reported per target. Every
// request has a 10 s limit (5 s to connect). A syslog message is one RFC 5424 datagram of at most
// 8 KiB: a payload that would make it longer is cut to fit (see fit_payload), never dropped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/async.hpp"
#include "common/error.hpp"
#include "common/event.hpp"
#include "common/time.hpp"
#include "config/siem.hpp"

namespace hv::http {
class Client;
}

namespace hv::siem {

inline constexpr std::string_view kForwardFailed = "SIEM forwarding failed";
inline constexpr std::string_view kThreatForwardFailed = "SIEM threat forwarding failed";
inline constexpr std::string_view kDrainQueueFull = "SIEM drain queue full — dropping threat";
inline constexpr std::string_view kDrainTaskGone = "SIEM drain task gone — dropping threat";
inline constexpr std::string_view kEventQueueFull = "SIEM event queue full — dropping events";
inline constexpr std::string_view kSerializeFailed = "SIEM: failed to serialize SecurityEvent";
inline constexpr std::string_view kDrainExiting = "SIEM drain task exiting";
inline constexpr std::string_view kSyslogCut = "SIEM syslog message over 8 KiB — payload cut to fit";

inline constexpr std::size_t kQueueCapacity = 4096;
inline constexpr std::size_t kMaxInFlight = 8;
inline constexpr std::size_t kMaxReplyBody = std::size_t{64} << 10;
inline constexpr std::size_t kMaxErrorBody = 1024;
// The largest syslog datagram sent: what receivers take by default (rsyslog's 8 KiB).
inline constexpr std::size_t kMaxSyslogBytes = 8192;

// Severity of a threat and of a blocked event (syslog "error"), and of an allowed event ("notice").
inline constexpr int kSeverityThreat = 3;
inline constexpr int kSeverityAllowed = 5;

// Lenient standard base64: white space is skipped, a trailing group of 1 to 3 characters is
// ignored, decoding stops at the first group with a character outside the alphabet.
std::string base64_decode(std::string_view text);
// Base64 (with padding) of HMAC-SHA256(key, message).
std::string hmac_sha256_base64(std::string_view key, std::string_view message);

// A JSON payload (compact text) of at most `max_bytes`: the payload itself when it fits, else the
// same object with its longest texts cut alike (at a character, ending in "…") and the member
// "truncated": true at its end; a payload that is no object is first put under "payload". When
// not even that fits, what is left is {"truncated":true} with the "id" and "kind" of the
// payload if they fit. Always valid JSON.
std::string fit_payload(std::string_view payload, std::size_t max_bytes);
// The syslog datagram of one payload: "<PRI>1 TIMESTAMP halvorin-daemon - - - - MSG", the
// time in microseconds at most, "-" for the structured data, the payload fitted to keep the
// whole at most kMaxSyslogBytes. `cut` tells whether the payload had to be cut.
std::string syslog_datagram(int pri, time::Timestamp now, std::string_view payload, bool* cut = nullptr);

class SiemForwarder : public std::enable_shared_from_this<SiemForwarder> {
public:
    struct Options {
        std::chrono::milliseconds request_timeout{10'000};  // also bounds the syslog name lookup
        std::chrono::milliseconds connect_timeout{5'000};
        std::size_t queue_capacity = kQueueCapacity;  // events, and threats, each
        std::size_t max_in_flight = kMaxInFlight;
        // The authority file HTTPS receivers are checked against (else SSL_CERT_FILE, else the
        // system store).
        std::optional<std::filesystem::path> ca_file;
    };

    struct Stats {
        uint64_t events_offered = 0;    // accepted onto the event queue
        uint64_t events_dropped = 0;    // refused by a full queue
        uint64_t events_forwarded = 0;  // finished (every target tried)
        uint64_t threats_dropped = 0;
        uint64_t events_queued = 0;     // waiting in the event queue now
        uint64_t syslog_cut = 0;        // syslog payloads cut to fit a datagram
    };
    // The same per target, in the order of the configuration.
    struct TargetStats {
        std::string target;  // "splunk", "elasticsearch", "syslog" or "sentinel"
        uint64_t events_dropped = 0;
        uint64_t threats_dropped = 0;
        uint64_t events_queued = 0;
        uint64_t sent = 0;
        uint64_t failed = 0;
    };

    // The forwarder with its configuration; starts its queue-draining tasks on `ex`.
    static std::shared_ptr<SiemForwarder> create(const async::Executor& ex, config::SiemConfig config);
    static std::shared_ptr<SiemForwarder> create(const async::Executor& ex, config::SiemConfig config, Options options);

    ~SiemForwarder();
    SiemForwarder(const SiemForwarder&) = delete;
    SiemForwarder& operator=(const SiemForwarder&) = delete;

    // Replaces the whole configuration at once, without waiting: items already being sent keep
    // the targets they started with.
    void update_config(config::SiemConfig config);
    config::SiemConfig config() const;
    // True while at least one target is configured.
    bool enabled() const;

    // Offers the event to every target's event queue without waiting; nothing while forwarding
    // is disabled.
    void forward_event(const SecurityEvent& event);
    // Offers a threat to every target's drain queue without waiting.
    void try_enqueue_threat(const nlohmann::ordered_json& threat);
    // Whether try_enqueue_threat has a queue to offer to: a caller holding a threat's text need
    // not make its value otherwise.
    bool queues_threats() const;
    // Sends a threat to every target at once (each on one place of its own share) and returns
    // when all are done; failures are logged.
    async::Task<void> forward_threat(nlohmann::ordered_json threat);

    // One payload (compact JSON text) to one target.
    async::Task<Result<void>> send(const config::SiemTarget& target, std::string payload, int severity);

    Stats stats() const;
    std::vector<TargetStats> target_stats() const;

    struct State;
    struct Lane;
    struct Targets;

private:
    SiemForwarder(const async::Executor& ex, config::SiemConfig config, Options options);
    std::shared_ptr<const Targets> snapshot() const;
    std::shared_ptr<const Targets> make_targets(config::SiemConfig config, const Targets* before);

    std::unique_ptr<State> state_;
};

}  // namespace hv::siem
