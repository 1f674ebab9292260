#include "ssl_sniff/remote_scan.hpp"

#include "common/log.hpp"
#include "scanner/model_armor.hpp"
#include "ssl_sniff/outbound.hpp"

namespace hv::ssl_sniff {

namespace {

async::Task<std::optional<scanner::InjectionFinding>> scan_with_client(std::shared_ptr<scanner::ModelArmorClient> client,
                                                                       std::string prompt) {
    co_return co_await client->scan_prompt(prompt);
}

// A place taken in the gate, given back however the task ends (also when it never ran).
class GatePlace {
public:
    explicit GatePlace(std::shared_ptr<RemoteScanGate> gate) : gate_(std::move(gate)) {}
    GatePlace(GatePlace&& o) noexcept : gate_(std::move(o.gate_)) {}
    GatePlace& operator=(GatePlace&&) = delete;
    ~GatePlace() {
        if (gate_) gate_->leave();
    }

private:
    std::shared_ptr<RemoteScanGate> gate_;
};

async::Task<void> remote_scan_task(RemotePromptScan scan, [[maybe_unused]] GatePlace place, std::string prompt, ScanSubject subject,
                                   async::Sender<SecurityEvent> events) {
    const auto finding = co_await scan(std::move(prompt));
    if (!finding) co_return;
    log::warn(kLogRemoteInjection, {{"pid", subject.pid},
                                    {"comm", subject.comm},
                                    {"confidence", static_cast<double>(finding->confidence)},
                                    {"signals", join_list(finding->signals)},
                                    {"source", finding->source}});
    events.try_send(remote_injection_event(subject, *finding));
}

}  // namespace

RemotePromptScan model_armor_prompt_scan(std::shared_ptr<scanner::ModelArmorClient> client) {
    if (!client) return {};
    return [client = std::move(client)](std::string prompt) { return scan_with_client(client, std::move(prompt)); };
}

bool RemoteScanGate::try_enter() {
    unsigned n = running_.load(std::memory_order_relaxed);
    while (n < limit_) {
        if (running_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}

void RemoteScanGate::leave() { running_.fetch_sub(1, std::memory_order_acq_rel); }

SecurityEvent remote_injection_event(const ScanSubject& subject, const scanner::InjectionFinding& finding) {
    return capture_event("ma-injection-", EventKind::PromptInjection, subject.pid, subject.comm, subject.target,
                         "Model Armor: " + join_list(finding.signals));
}

bool spawn_remote_prompt_scan(const async::Executor& ex, const RemotePromptScan& scan,
                              std::shared_ptr<RemoteScanGate> gate, std::string prompt, ScanSubject subject,
                              async::Sender<SecurityEvent> events) {
    if (!scan || !gate) return false;
    if (!gate->try_enter()) {
        log::debug(kLogRemoteScanSkipped, {{"pid", subject.pid}, {"running", gate->running()}});
        return false;
    }
    async::spawn(ex, remote_scan_task(scan, GatePlace(std::move(gate)), std::move(prompt), std::move(subject), std::move(events)),
                 std::string(kRemoteScanTaskName));
    return true;
}

}  // namespace hv::ssl_sniff
