#pragma once
// Forwarding of security events and threats to the configured SIEM receivers (Splunk HTTP Event
// Collector, Elasticsearch bulk API, RFC 5424 syslog over UDP, Azure Log Analytics for Sentinel).
//
// Nothing here waits for a receiver on the caller's behalf: events and queued threats go onto
// bounded queues (4,096 each) and are dropped, counted and reported when those are full; at most
// 8 items are being sent at any time; every request has a 10 s limit (5 s to connect).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/async.hpp"
#include "common/error.hpp"
#include "common/event.hpp"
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

inline constexpr std::size_t kQueueCapacity = 4096;
inline constexpr std::size_t kMaxInFlight = 8;
inline constexpr std::size_t kMaxReplyBody = std::size_t{64} << 10;
inline constexpr std::size_t kMaxErrorBody = 1024;

// Severity of a threat and of a blocked event (syslog "error"), and of an allowed event ("notice").
inline constexpr int kSeverityThreat = 3;
inline constexpr int kSeverityAllowed = 5;

// Lenient standard base64: white space is skipped, a trailing group of 1 to 3 characters is
// ignored, decoding stops at the first group with a character outside the alphabet.
std::string base64_decode(std::string_view text);
// Base64 (with padding) of HMAC-SHA256(key, message).
std::string hmac_sha256_base64(std::string_view key, std::string_view message);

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

    // Offers the event to the event queue without waiting; nothing while forwarding is disabled.
    void forward_event(const SecurityEvent& event);
    // Offers a threat to the drain queue without waiting.
    void try_enqueue_threat(nlohmann::ordered_json threat);
    // Sends a threat to every target (in turn, one place of the in-flight limit) and returns when
    // done; failures are logged.
    async::Task<void> forward_threat(nlohmann::ordered_json threat);

    // One payload (compact JSON text) to one target.
    async::Task<Result<void>> send(const config::SiemTarget& target, std::string payload, int severity);

    Stats stats() const;

    struct State;

private:
    friend struct Pumps;
    SiemForwarder(const async::Executor& ex, config::SiemConfig config, Options options);
    std::shared_ptr<const config::SiemConfig> snapshot() const;
    void note_event_drop();

    std::unique_ptr<State> state_;
};

}  // namespace hv::siem
