#include "ebpf_loader/poll.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "config/config.hpp"
#include "ebpf_loader/apply.hpp"
#include "ebpf_loader/bpf/records.h"
#include "ebpf_loader/codec.hpp"
#include "ebpf_loader/queue_drops.hpp"
#include "ebpf_loader/send_inspector.hpp"

namespace hv::ebpf_loader {

namespace {

constexpr std::string_view kEventsConsumer = "Events ring buffer consumer created";
constexpr std::string_view kEventsConsumerFailed = "Failed to create events ring buffer consumer";
constexpr std::string_view kSendsConsumer = "Send events ring buffer consumer created";
constexpr std::string_view kSendsConsumerFailed = "Failed to create send events ring buffer";
constexpr std::string_view kLoopStarted = "eBPF event polling loop started";
constexpr std::string_view kMilestone = "eBPF kernel event milestone";
constexpr std::string_view kNoEvents =
    "No eBPF events received after 100 poll cycles — BPF programs may not be firing for monitored processes";
constexpr std::string_view kRingOverflow = "eBPF ring buffer overflow — events lost";
constexpr std::string_view kPiiDetected = "DLP: PII detected in outbound send";
constexpr std::string_view kKillSent = "DLP: SIGKILL sent — process terminated for PII exfiltration";
constexpr std::string_view kKillFailed = "DLP: SIGKILL failed — process may have already exited";
constexpr std::string_view kPiiKilledPath = "PII exfil killed: ";
constexpr std::string_view kPollStopped =
    "eBPF poll task stopped — kernel event queue closed, kernel programs released";

constexpr uint32_t kPiiKillRecordType = 31;
constexpr uint64_t kMilestoneEvery = 100'000;
constexpr uint64_t kNoEventsCycle = 100;
constexpr uint64_t kDropReportEvery = 600;
constexpr std::size_t kMaxInspectedPayload = 4096;

std::string_view action_name(config::PiiAction a) { return a == config::PiiAction::Block ? "Block" : "Redact"; }

// ["ssn:1", "email:2"]
std::string findings_text(const std::vector<std::string>& details) {
    std::string out = "[";
    for (std::size_t i = 0; i < details.size(); ++i) {
        if (i) out += ", ";
        out += json::debug_quote(details[i]);
    }
    return out + "]";
}

std::string join_findings(const std::vector<std::string>& details) {
    std::string out;
    for (std::size_t i = 0; i < details.size(); ++i) {
        if (i) out += ", ";
        out += details[i];
    }
    return out;
}

// SIGKILL to the sender of a send: 0 or the errno. Never to pid 0 (the caller's process group),
// 1 (init), the daemon itself, or a number that is no process id (kill(2) would read it as a
// process group, or -1 as every process).
int kill_sender(uint32_t pid) {
    if (pid == 0 || pid == 1 || pid == static_cast<uint32_t>(::getpid())) return EPERM;
    if (pid > static_cast<uint32_t>(INT_MAX)) return ESRCH;
    return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0 ? 0 : errno;
}

}  // namespace

PollLoop::PollLoop(std::unique_ptr<LoadedKernel> kernel) : kernel_(std::move(kernel)) {
    if (kernel_->events) {
        auto ring = kernel_->events->read_ring();
        if (ring) {
            events_ = std::move(*ring);
            log::info(kEventsConsumer);
        } else {
            log::error(kEventsConsumerFailed, {{"err", ring.error()}});
        }
    }
    if (kernel_->send_events) {
        auto ring = kernel_->send_events->read_ring();
        if (ring) {
            sends_ = std::move(*ring);
            log::info(kSendsConsumer);
        } else {
            log::warn(kSendsConsumerFailed, {{"err", ring.error()}});
        }
    }
    if (KernelMap* drops = kernel_->drop_counters.get()) {
        MapInfo info = drops->info();
        if (info.kind == MapKind::PerCpuArray && info.key_size == 4 && info.value_size == 8 && info.max_entries >= 2)
            drops_ = drops;
    }
}

PollLoop::~PollLoop() { release(); }

void PollLoop::release() {
    // Readers before their maps; links before the object (LoadedKernel's own order).
    events_.reset();
    sends_.reset();
    drops_ = nullptr;
    kernel_.reset();
}

PollLoop::Cycle PollLoop::run_cycle() {
    if (stopped_) return Cycle::Stopped;
    if (cycles_++ == 0) log::info(kLoopStarted);
    if (!drain_events()) return Cycle::Stopped;
    if (cycles_ == kNoEventsCycle && kernel_events_ == 0) log::warn(kNoEvents);
    if (!drain_sends()) return Cycle::Stopped;
    apply_commands();
    if (cycles_ % kDropReportEvery == 0) report_drops();
    return read_event_ ? Cycle::Busy : Cycle::Idle;
}

bool PollLoop::drain_events() {
    read_event_ = false;
    if (stopped_) return false;
    if (!events_) return true;
    events_->consume([this](std::span<const uint8_t> item) {
        read_event_ = true;
        return handle_event(item);
    });
    // Released only now: the reader is not destroyed inside its own consume().
    if (stopped_) release();
    return !stopped_;
}

bool PollLoop::handle_event(std::span<const uint8_t> item) {
    auto message = kernel_event_to_driver_msg(item);
    if (!message) return true;  // shorter than a record
    ++kernel_events_;
    if (kernel_events_ < 6 || kernel_events_ % kMilestoneEvery == 0) {
        const auto* e = reinterpret_cast<const uint8_t*>(item.data());
        log::info(kMilestone, {{"count", kernel_events_},
                               {"pid", message->pid},
                               {"event_type", message->event_type},
                               {"comm", cstr(e + offsetof(hv_kernel_event, comm), HV_COMM_LEN)}});
    }
    return offer(std::move(*message));
}

bool PollLoop::offer(DriverMessage message) {
    switch (kernel_->event_sender.try_send(std::move(message))) {
        case async::TrySend::Sent: return true;
        // Lost, and counted: the drop report says so.
        case async::TrySend::Full: kernel_queue_drops().add(); return true;
        case async::TrySend::Closed: break;
    }
    stopped_ = true;
    return false;
}

bool PollLoop::drain_sends() {
    if (stopped_) return false;
    if (!sends_) return true;
    sends_->consume([this](std::span<const uint8_t> item) { return handle_send(item); });
    if (stopped_) release();
    return !stopped_;
}

bool PollLoop::handle_send(std::span<const uint8_t> item) {
    auto message = send_event_to_driver_msg(item);
    if (!message) return true;  // shorter than a record
    if (kernel_->dlp) inspect_send(item, *message);
    return offer(std::move(*message));
}

void PollLoop::inspect_send(std::span<const uint8_t> item, const DriverMessage& message) {
    uint16_t payload_len = 0;
    std::memcpy(&payload_len, item.data() + offsetof(hv_send_event, payload_len), sizeof payload_len);
    const std::size_t n = std::min<std::size_t>(payload_len, kMaxInspectedPayload);
    const std::string text = utf8::sanitize(
        std::string_view(reinterpret_cast<const char*>(item.data() + offsetof(hv_send_event, payload)), n));
    SendFindings found = kernel_->dlp->redact(text);
    if (found.count == 0) return;
    const config::PiiAction action = kernel_->dlp->pii_action();
    const std::string& dest = *message.dest_ip;
    log::warn(kPiiDetected, {{"pid", message.pid},
                             {"comm", message.process},
                             {"dest", dest},
                             {"pii_count", found.count},
                             {"details", findings_text(found.details)},
                             {"action", action_name(action)}});
    if (action != config::PiiAction::Block) return;

    if (int err = kill_sender(message.pid); err == 0)
        log::warn(kKillSent, {{"pid", message.pid}, {"comm", message.process}});
    else
        log::warn(kKillFailed, {{"pid", message.pid}, {"comm", message.process}, {"errno", err}});
    // In the map before the next record is read, not behind the queued commands.
    apply_command(*kernel_->object, EbpfCommand::BlockSends{dest, message.pid});

    DriverMessage killed;
    killed.process = message.process;
    killed.path = std::string(kPiiKilledPath) + join_findings(found.details);
    killed.dest_ip = dest;
    killed.dest_port = message.dest_port;
    killed.event_type = kPiiKillRecordType;
    killed.pid = message.pid;
    killed.uid = message.uid;
    killed.blocked = 1;
    // A closed queue does not end the task here: the type-30 send that follows does.
    if (kernel_->event_sender.try_send(std::move(killed)) == async::TrySend::Full) kernel_queue_drops().add();
}

void PollLoop::apply_commands() {
    for (;;) {
        auto command = kernel_->commands.try_receive();
        if (!command) break;
        apply_command(*kernel_->object, *command);
    }
}

void PollLoop::report_drops() {
    if (drops_ == nullptr) return;
    const std::size_t cpus = drops_->values_per_key();
    std::vector<uint8_t> values(8 * cpus);
    constexpr std::pair<uint32_t, std::string_view> kRings[] = {{HV_DROP_EVENTS, "events"},
                                                                {HV_DROP_SEND_EVENTS, "send_events"}};
    for (const auto& [index, name] : kRings) {
        uint32_t key = index;
        if (drops_->lookup({reinterpret_cast<const uint8_t*>(&key), 4}, values) != 0) continue;
        uint64_t sum = 0;
        for (std::size_t cpu = 0; cpu < cpus; ++cpu) {
            uint64_t v = 0;
            std::memcpy(&v, values.data() + 8 * cpu, 8);
            sum += v;
        }
        if (sum != 0) log::warn(kRingOverflow, {{"ring", name}, {"drops", sum}});
    }
}

async::Task<void> ebpf_poll_task(std::unique_ptr<LoadedKernel> kernel, PollSleep sleep) {
    {
        PollLoop loop(std::move(kernel));
        std::optional<boost::asio::steady_timer> timer;
        if (!sleep) timer.emplace(co_await boost::asio::this_coro::executor);
        for (;;) {
            auto cycle = loop.run_cycle();
            if (cycle == PollLoop::Cycle::Stopped) break;
            if (cycle == PollLoop::Cycle::Busy) continue;
            if (sleep) {
                co_await sleep(kIdlePollSleep);
            } else {
                timer->expires_after(kIdlePollSleep);
                co_await timer->async_wait(boost::asio::use_awaitable);
            }
        }
    }
    log::error(kPollStopped);
}

}  // namespace hv::ebpf_loader
