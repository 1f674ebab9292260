#pragma once
// Bringing the TLS capture up once per daemon run, and probing further agent executables later.
//
// `start` checks for root, loads sslsniff.bpf.o (HALVORIN_SSLSNIFF_PATH, used as it is, else the
// installed object) with the running kernel's BTF, switches its trace-all flag on, attaches the
// four probes to every library that discovery finds, publishes the object, the attachments and
// the set of probed paths, and spawns the consumer. Until a start has succeeded, attachment
// fails with a "not initialized" error.
//
// Locks, in this order: the capture object, then the attachment list or the probed-path set,
// each held briefly. The checks of a file ("nm", the marker scan) run on the examinations' own
// threads (ssl_sniff/examiner.hpp), the attachment itself on the blocking pool.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.hpp"
#include "common/error.hpp"
#include "common/event.hpp"
#include "ssl_sniff/auto_session.hpp"
#include "ssl_sniff/consumer.hpp"

namespace hv::secrets {
class DlpEngine;
}
namespace hv::session {
class SessionStore;
}
namespace hv::analyzer {
class ObserverEngine;
}
namespace hv::scanner {
class ModelArmorClient;
}
namespace hv::ebpf_loader {
class Attachment;
}

namespace hv::ssl_sniff {

class CaptureObject;

inline constexpr std::string_view kSslSniffPathVar = "HALVORIN_SSLSNIFF_PATH";
inline constexpr std::string_view kInstalledObject = "/usr/lib/halvorin/sslsniff.bpf.o";
inline constexpr std::string_view kKernelBtf = "/sys/kernel/btf/vmlinux";

inline constexpr std::string_view kErrNotRoot = "SSL sniff requires root";
inline constexpr std::string_view kErrNoRingBuffer = "ssl_events ring buffer map not found in sslsniff.bpf.o";
inline constexpr std::string_view kErrRingBuffer = "Failed to create RingBuf from ssl_events";
inline constexpr std::string_view kErrNotInitialized = "SSL sniff not initialized";
inline constexpr std::string_view kErrNoSharedBpf = "SSL sniff not initialized (SHARED_BPF)";
inline constexpr std::string_view kErrNoSharedLinks = "SSL sniff not initialized (SHARED_LINKS)";
inline constexpr std::string_view kErrNoAttachedBinaries = "SSL sniff not initialized (ATTACHED_BINARIES)";
inline constexpr std::string_view kErrNotRegular = "not a regular file";

inline constexpr std::string_view kLogLoadingObject = "Loading SSL sniff BPF object: ";
inline constexpr std::string_view kLogTraceAll = "SSL sniff: trace-all mode enabled";
inline constexpr std::string_view kLogTraceAllFailed = "Failed to enable trace-all in ssl_config";
inline constexpr std::string_view kLogConfigMapFailed = "Failed to access ssl_config map";
inline constexpr std::string_view kLogNoLibssl = "No libssl.so found — SSL interception will start when agents connect";
inline constexpr std::string_view kLogProgramMissing = "BPF program not found in sslsniff.bpf.o";
inline constexpr std::string_view kLogLoadFailed = "Failed to load uprobe";
inline constexpr std::string_view kLogAttached = "Attached SSL uprobe";
inline constexpr std::string_view kLogAttachFailed = "Failed to attach SSL uprobe";
inline constexpr std::string_view kLogLibraryDone = "SSL uprobes attached";
inline constexpr std::string_view kLogNoneAttached = "No SSL uprobes attached — check library paths and BPF permissions";
inline constexpr std::string_view kLogInitialized = "SSL sniff initialized";
inline constexpr std::string_view kLogEventSize = "SslEvent struct size";
inline constexpr std::string_view kLogRingCreated = "SSL ring buffer created (persistent consumer — no position reset)";

inline constexpr std::string_view kLogAttempting = "Attempting SSL uprobe attachment to binary";
inline constexpr std::string_view kLogSslDetected = "SSL detected in binary";
inline constexpr std::string_view kLogDynProgramMissing = "BPF program not found for dynamic attachment";
inline constexpr std::string_view kLogNotUprobe = "Not a UProbe program";
inline constexpr std::string_view kLogDynAttached = "Dynamically attached SSL uprobe";
inline constexpr std::string_view kLogDynAttachFailed = "Failed to dynamically attach SSL uprobe";

struct SslProbe {
    std::string_view program;
    std::string_view symbol;
    // Probed wherever the file defines the symbol; a file without it (a TLS library that has no
    // "_ex" calls) is no failure, logged at DEBUG only.
    bool where_defined = false;
};
// SSL_write and SSL_read, and their "_ex" forms, which some clients call alone (CPython's ssl
// module among them): each gives the same records.
inline constexpr SslProbe kSslProbes[] = {
    {"probe_ssl_write_enter", "SSL_write"},
    {"probe_ssl_write_exit", "SSL_write"},
    {"probe_ssl_read_enter", "SSL_read"},
    {"probe_ssl_read_exit", "SSL_read"},
    {"probe_ssl_write_ex_enter", "SSL_write_ex", true},
    {"probe_ssl_write_ex_exit", "SSL_write_ex", true},
    {"probe_ssl_read_ex_enter", "SSL_read_ex", true},
    {"probe_ssl_read_ex_exit", "SSL_read_ex", true},
};

struct SharedObject {
    std::mutex mu;
    std::unique_ptr<CaptureObject> object;
    ~SharedObject();
};
struct SharedLinks {
    std::mutex mu;
    std::vector<std::unique_ptr<ebpf_loader::Attachment>> links;
    ~SharedLinks();
};
struct AttachedBinaries {
    std::mutex mu;
    std::set<std::string, std::less<>> paths;
    // Paths being examined or attached now: a hand-over of one of them meanwhile answers 0 at
    // once, so that a flood of an agent's connects leaves no task waiting behind the first.
    std::set<std::string, std::less<>> pending;
};

// The capture's cells: each set once by a successful start, never replaced. The daemon has one
// (process_capture()); tests make their own.
class CaptureState {
public:
    std::shared_ptr<SharedObject> bpf() const;
    std::shared_ptr<SharedLinks> links() const;
    std::shared_ptr<AttachedBinaries> binaries() const;
    // The blocking pool start-up was handed (empty before a start: work then runs in line).
    async::Executor blocking() const;

    // Fills the cells when they are all empty; false, changing nothing, otherwise.
    bool publish(std::shared_ptr<SharedObject> bpf, std::shared_ptr<SharedLinks> links,
                 std::shared_ptr<AttachedBinaries> binaries, async::Executor blocking);

    // The number of attached probes; any thread, no lock. Raised only under the object's lock.
    uint32_t probe_count() const { return probe_count_.load(std::memory_order_relaxed); }
    void set_probe_count(uint32_t n) { probe_count_.store(n, std::memory_order_relaxed); }

    // The capture records the probes lost to a full ring in the consumer's last period (0 when
    // none); any thread, no lock.
    uint64_t records_lost() const { return records_lost_->load(std::memory_order_relaxed); }
    // Where the consumer puts that figure (shared: the consumer may outlive a test's state).
    std::shared_ptr<std::atomic<uint64_t>> records_lost_cell() const { return records_lost_; }

private:
    mutable std::mutex mu_;
    std::shared_ptr<SharedObject> bpf_;
    std::shared_ptr<SharedLinks> links_;
    std::shared_ptr<AttachedBinaries> binaries_;
    async::Executor blocking_;
    std::atomic<uint32_t> probe_count_{0};
    std::shared_ptr<std::atomic<uint64_t>> records_lost_ = std::make_shared<std::atomic<uint64_t>>(0);
};

CaptureState& process_capture();

// The attached-probe count the component health report reads (0 until a start succeeded).
uint32_t ssl_probe_count();
// The records lost to a full ring in the last period, for the component health report.
uint64_t ssl_records_lost();

struct StartInputs {
    async::Sender<SecurityEvent> events;  // proxy_event_queue
    std::shared_ptr<session::SessionStore> sessions;
    std::shared_ptr<secrets::DlpEngine> dlp;
    std::shared_ptr<analyzer::ObserverEngine> observer;
    std::shared_ptr<scanner::ModelArmorClient> model_armor;  // null: no remote prompt scan
    PidRegistrar register_pid;  // empty: the store's own registration
    async::Executor blocking;   // the blocking pool; empty: blocking work runs in line

    // For tests: libraries to probe instead of discovery's, and the consumer's options.
    std::optional<std::vector<std::string>> libraries;
    CaptureConsumer::Options consumer;
};

// The daemon's start (process_capture()). Spawns the consumer on the caller's executor.
async::Task<Result<void>> start(StartInputs in);
async::Task<Result<void>> start(CaptureState& state, StartInputs in);

// The probes for one agent executable: 0 when the path was handled before, is being handled by
// another call now, or carries no TLS library (a TLS-less file is examined again only once it
// changed), else the number attached now; an error before a successful start.
async::Task<Result<uint32_t>> attach_uprobes_to_binary_path(std::string path);
async::Task<Result<uint32_t>> attach_uprobes_to_binary_path(CaptureState& state, std::string path);

// The attachment proper, without the checks of the file; blocking (call from the blocking
// pool). Concurrent calls for one path attach once: the test and the insertion are made under
// the object's lock.
Result<uint32_t> attach_uprobes_to_binary(CaptureState& state, const std::string& path);

}  // namespace hv::ssl_sniff
