#pragma once
// The entry point of the TLS capture for one captured fragment: the plaintext of one SSL_write
// (direction 1, outbound) or SSL_read (any other direction) of an agent process.
//
// Outbound: the data-loss checks of a request start, and for a language-model request a new
// exchange on the connection (session for an agent without one, reassembler stream). Inbound:
// once per exchange the analysis of the buffered request (PII, prompt, offensive and injection
// checks, the llm_request event), then the response handling. Observe-only: every event has
// `allowed` true; events are queued without waiting and dropped when the queue is full.
//
// The connection table's lock is taken in short sections only; session-store work runs on the
// blocking pool; the remote prompt scan runs in a detached task.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/async.hpp"
#include "common/event.hpp"
#include "ssl_sniff/auto_session.hpp"
#include "ssl_sniff/connection.hpp"
#include "ssl_sniff/remote_scan.hpp"

namespace hv::secrets {
class DlpEngine;
}
namespace hv::session {
class SessionStore;
}
namespace hv::sse {
class SseReassembler;
}
namespace hv::analyzer {
class ObserverEngine;
}

namespace hv::ssl_sniff {

inline constexpr std::string_view kLogAutoSession = "Auto-created session with baseline policy from SSL LLM traffic";
inline constexpr std::string_view kLogFlushedNewRequest = "LLM response flushed (new request)";
inline constexpr std::string_view kLogLlmRequestDetected = "LLM API request detected via SSL uprobe";
inline constexpr std::string_view kLogFilteredInternal = "Filtered internal Claude Code prompt";
inline constexpr std::string_view kLogDuplicatePrompt = "Skipping duplicate prompt";

inline constexpr uint8_t kDirectionWrite = 1;

// Gives a new session its baseline policy: (session id, agent class).
using AssignPolicy = std::function<void(const std::string& session_id, std::string_view agent_class)>;

// The observer's assign_policy with an empty declared scope; empty for a null observer.
AssignPolicy observer_assign_policy(std::shared_ptr<analyzer::ObserverEngine> observer);

// What the fragment processing works with; made once by the capture start-up.
struct CaptureServices {
    std::shared_ptr<ConnectionTable> connections;
    std::shared_ptr<sse::SseReassembler> reassembler;
    async::Sender<SecurityEvent> events;  // proxy_event_queue
    std::shared_ptr<session::SessionStore> sessions;
    std::shared_ptr<secrets::DlpEngine> dlp;
    AssignPolicy assign_policy;  // empty: no policy is assigned
    RemotePromptScan remote_scan;  // empty: no remote scan client
    PidRegistrar register_pid;     // empty: the store's own registration
    async::Executor blocking;      // the blocking pool (session store); empty: run in line
    std::shared_ptr<RemoteScanGate> scan_gate = std::make_shared<RemoteScanGate>();
};

struct SslFragment {
    uint32_t pid = 0;
    uint32_t tid = 0;
    uint64_t ssl = 0;
    std::string_view comm;
    std::string_view data;  // must stay valid until the call's task completes
    uint8_t direction = 0;
    uint32_t uid = 0;  // the user the process ran as
};

// Processes one fragment. The caller awaits it before handing over the next one, so the
// fragments of all connections are seen in capture order; `services` must outlive the task (the
// remote scans it starts hold their own copies). Never throws for any input.
async::Task<void> process_ssl_fragment(const CaptureServices& services, SslFragment fragment);

}  // namespace hv::ssl_sniff
