#pragma once
// Starting the kernel programs: load, attach, seed the maps, spawn the task that owns the
// object, and hand back the sender of the command channel.
#include <cstdint>
#include <memory>
#include <optional>

#include "common/async.hpp"
#include "common/error.hpp"
#include "ebpf_loader/command.hpp"
#include "ebpf_loader/driver_message.hpp"
#include "ebpf_loader/send_inspector.hpp"


namespace hv::ebpf_loader {

// Takes the sender of `kernel_event_queue`, the inspector of outbound sends (the DLP engine,
// dlp_send_inspector(); none: sends are not inspected) and the proxy port (or none). Fails only when not run as root, without kernel BTF, or
// when the object cannot be loaded; every refused program or misfit map is logged and skipped
// (attach_report() says what runs). Never suspends. On success the object's task runs and the
// returned sender reaches its command channel (64 places).
async::Task<Result<CommandSender>> start(async::Sender<DriverMessage> events, std::shared_ptr<SendInspector> dlp,
                                         std::optional<uint16_t> proxy_port);

}  // namespace hv::ebpf_loader
