#pragma once
// The remote prompt-injection scan of a captured prompt. It runs in a detached task of its own,
// so that a slow scan service never holds up the capture consumer; at most kMaxRemoteScans run
// at once and a prompt beyond that is not scanned remotely (DEBUG line).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async.hpp"
#include "common/event.hpp"
#include "scanner/injection.hpp"

namespace hv::scanner {
class ModelArmorClient;
}

namespace hv::ssl_sniff {

inline constexpr unsigned kMaxRemoteScans = 8;

inline constexpr std::string_view kLogRemoteInjection = "INJECTION DETECTED in outbound LLM prompt (Model Armor)";
inline constexpr std::string_view kLogRemoteScanSkipped = "Remote prompt scan skipped: too many scans in progress";
inline constexpr std::string_view kRemoteScanTaskName = "ssl_sniff_remote_prompt_scan";

// The remote scan of one prompt: the finding of the scan service, or none (no finding, not set up
// for remote scanning, or the exchange failed). Must not fail; bounded by the client's time-out.
using RemotePromptScan = std::function<async::Task<std::optional<scanner::InjectionFinding>>(std::string prompt)>;

// The scan of a ModelArmorClient (kept alive by the returned function); empty for a null client.
RemotePromptScan model_armor_prompt_scan(std::shared_ptr<scanner::ModelArmorClient> client);

// Counts the remote scans in flight. Any thread.
class RemoteScanGate {
public:
    explicit RemoteScanGate(unsigned limit = kMaxRemoteScans) : limit_(limit) {}
    // Takes a place; false when all of them are taken.
    bool try_enter();
    void leave();
    unsigned running() const { return running_.load(std::memory_order_acquire); }

private:
    const unsigned limit_;
    std::atomic<unsigned> running_{0};
};

// Who and what the prompt was captured from, for the "ma-injection-" event and its log line.
struct ScanSubject {
    uint32_t pid = 0;
    std::string comm;
    std::string target;  // the connection's "{host}:{path}"
};

// Starts the remote scan of `prompt` on `ex` when the gate has room (false otherwise, after the
// DEBUG line). A finding, whatever its verdict, is logged at WARN and sent to `events` as the
// "ma-injection-" event; a full or closed queue drops it.
bool spawn_remote_prompt_scan(const async::Executor& ex, const RemotePromptScan& scan,
                              std::shared_ptr<RemoteScanGate> gate, std::string prompt, ScanSubject subject,
                              async::Sender<SecurityEvent> events);

// The "ma-injection-{pid}-{nanos}" event of a remote finding.
SecurityEvent remote_injection_event(const ScanSubject& subject, const scanner::InjectionFinding& finding);

}  // namespace hv::ssl_sniff
