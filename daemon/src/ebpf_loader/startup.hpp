#pragma once
// The loader's start-up over any kernel backend (the real one through libbpf, or an in-memory
// stand-in in tests), and what it hands to the task that owns the kernel object afterwards.
#include <memory>

#include "common/async.hpp"
#include "common/error.hpp"
#include "ebpf_loader/command.hpp"
#include "ebpf_loader/driver_message.hpp"
#include "ebpf_loader/kernel_object.hpp"
#include "ebpf_loader/send_inspector.hpp"

namespace hv::ebpf_loader {

// Everything the kernel side runs on once start-up is done. Owned by one task; dropping it
// detaches every program and releases the maps.
struct LoadedKernel {
    std::unique_ptr<KernelObject> object;  // with every map not taken out
    std::vector<std::unique_ptr<Attachment>> attachments;  // destroyed before the object
    std::unique_ptr<KernelMap> events;         // each may be absent
    std::unique_ptr<KernelMap> send_events;
    std::unique_ptr<KernelMap> drop_counters;
    CommandReceiver commands;
    async::Sender<DriverMessage> event_sender;
    std::shared_ptr<SendInspector> dlp;  // none: sends are forwarded uninspected
};

struct Started {
    CommandSender commands;
    std::unique_ptr<LoadedKernel> kernel;
};

// Start-up from the choice of the object path on (the caller has checked for root): loads the
// object through `backend`, attaches what the kernel accepts, seeds the maps, makes the command
// channel on `ex` and takes the ring buffers out. Blocking, in one go. Sets attach_report().
Result<Started> start_with(KernelBackend& backend, const async::Executor& ex, async::Sender<DriverMessage> events,
                           std::shared_ptr<SendInspector> dlp);

// The object path: HALVORIN_BPF_PATH when set and valid UTF-8 (even empty), else the installed one.
std::string object_path();

}  // namespace hv::ebpf_loader
