#pragma once
// The poll task: the one task that owns the kernel object once start-up is done. Each cycle it
// drains the `events` ring into `kernel_event_queue`, checks every outbound send of `send_events`
// for personal data (killing a sender when the action is block) before forwarding it, applies the
// queued commands in order, and every 600th cycle reports ring-buffer losses. It sleeps 50 ms
// only after a cycle that read no kernel event record.
//
// Nothing in a cycle waits: every send into the queue is a try-send (a full queue loses the
// message, counted in kernel_queue_drops()), so a slow consumer cannot stall the drains. The task ends the first time a kernel
// event or a send finds the queue closed, and releases the object: the programs detach.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "common/async.hpp"
#include "ebpf_loader/startup.hpp"

namespace hv::ebpf_loader {

inline constexpr std::chrono::milliseconds kIdlePollSleep{50};

class PollLoop {
public:
    // Opens the ring-buffer consumers and the drop counters (the start of the task).
    explicit PollLoop(std::unique_ptr<LoadedKernel> kernel);
    ~PollLoop();
    PollLoop(const PollLoop&) = delete;
    PollLoop& operator=(const PollLoop&) = delete;

    enum class Cycle {
        Busy,     // kernel events were read: the next cycle starts at once
        Idle,     // none: sleep first
        Stopped,  // the queue is closed; everything has been released
    };
    Cycle run_cycle();

    // The cycle's two drains on their own (for measurements); false when the queue is closed.
    bool drain_events();
    bool drain_sends();

    uint64_t cycles() const { return cycles_; }
    uint64_t kernel_events() const { return kernel_events_; }
    bool read_event() const { return read_event_; }

private:
    bool handle_event(std::span<const uint8_t> item);
    bool handle_send(std::span<const uint8_t> item);
    // Into the queue; false (and stopped) when it is closed.
    bool offer(DriverMessage message);
    void inspect_send(std::span<const uint8_t> item, const DriverMessage& message);
    void apply_commands();
    void report_drops();
    void release();

    std::unique_ptr<LoadedKernel> kernel_;
    std::unique_ptr<RingReader> events_;
    std::unique_ptr<RingReader> sends_;
    KernelMap* drops_ = nullptr;
    uint64_t cycles_ = 0;
    uint64_t kernel_events_ = 0;
    bool read_event_ = false;
    bool stopped_ = false;
};

// How the task waits between idle cycles (a steady timer on the task's executor by default).
using PollSleep = std::function<async::Task<void>(std::chrono::milliseconds)>;

// `ebpf_poll_task`. When it ends it logs ERROR "eBPF poll task stopped — kernel event queue
// closed, kernel programs released".
async::Task<void> ebpf_poll_task(std::unique_ptr<LoadedKernel> kernel, PollSleep sleep = {});

}  // namespace hv::ebpf_loader
