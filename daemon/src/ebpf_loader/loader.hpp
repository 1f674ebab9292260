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

namespace hv::secrets {
class DlpEngine;
}

namespace hv::ebpf_loader {

// Takes the sender of `kernel_event_queue`, the DLP engine for the check of outbound sends (or
// none) and the proxy port (or none). Fails only when not run as root, without kernel BTF, or
// when the object cannot be loaded; every refused program or misfit map is logged and skipped
// (attach_report() says what runs). Never suspends. On success the object's task runs and the
// returned sender reaches its command channel (64 places).
async::Task<Result<CommandSender>> start(async::Sender<DriverMessage> events, std::shared_ptr<secrets::DlpEngine> dlp,
                                         std::optional<uint16_t> proxy_port);

}  // namespace hv::ebpf_loader
